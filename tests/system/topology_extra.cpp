// Each interface is made by a short run of `ip` commands. Persistent tap and
// tun devices live in the namespace they were made in and go with it, so a
// namespace removed after a failed test leaves none behind.
#include "topology_extra.hpp"

#include "netns.hpp"

namespace mivo_ptp::system_tests {

namespace {

std::vector<std::vector<std::string>> creation_steps(const ExtraInterface& device) {
    const std::string& dev = device.name;
    std::vector<std::vector<std::string>> steps = {
        {"tuntap", "add", dev, "mode", device.kind == DeviceKind::Tap ? "tap" : "tun"},
        {"link", "set", "dev", dev, "addrgenmode", "none"},
    };
    if (device.mac) {
        steps.push_back({"link", "set", "dev", dev, "address", *device.mac});
    }
    if (!device.multicast) {
        steps.push_back({"link", "set", "dev", dev, "multicast", "off"});
    }
    for (const std::string& cidr : device.ipv4) {
        steps.push_back({"-4", "addr", "add", cidr, "dev", dev});
    }
    for (const std::string& cidr : device.ipv6) {
        steps.push_back({"-6", "addr", "add", cidr, "dev", dev, "nodad"});
    }
    if (device.up) {
        steps.push_back({"link", "set", "dev", dev, "up"});
    }
    return steps;
}

std::expected<void, std::string> run_all(const std::vector<std::vector<std::string>>& steps) {
    for (const std::vector<std::string>& step : steps) {
        std::expected<void, std::string> r = run_ip(step);
        if (!r) {
            return r;
        }
    }
    return {};
}

// 10.1.2.2 -> 10.1.2.3
std::string next_address(const std::string& address) {
    std::size_t dot = address.rfind('.');
    return address.substr(0, dot + 1) + std::to_string(std::stoi(address.substr(dot + 1)) + 1);
}

}  // namespace

std::expected<void, std::string> add_extra_interface(const std::string& netns, const ExtraInterface& device) {
    std::vector<std::vector<std::string>> steps = creation_steps(device);
    for (std::vector<std::string>& step : steps) {
        step.insert(step.begin(), {"-n", netns});
    }
    return run_all(steps);
}

ExtraInterfaces::~ExtraInterfaces() {
    for (const std::string& name : names_) {
        // A device that cannot be removed goes with its namespace at the end
        // of the test.
        (void)run_ip({"-n", netns_, "link", "del", name});
    }
}

std::expected<void, std::string> ExtraInterfaces::add(const std::vector<ExtraInterface>& devices) {
    for (const ExtraInterface& device : devices) {
        // Owned from the first step on, so that a half-made device goes too.
        names_.push_back(device.name);
        std::expected<void, std::string> r = add_extra_interface(netns_, device);
        if (!r) {
            return r;
        }
    }
    return {};
}

std::expected<BridgedSegment, std::string> make_bridged_segment(const std::string& peer_netns,
                                                                const std::string& peer_link_end,
                                                                const std::string& peer_address,
                                                                const std::string& third_netns) {
    std::expected<NamedNetns, std::string> third = NamedNetns::create(third_netns);
    if (!third) {
        return std::unexpected(third.error());
    }
    BridgedSegment segment{std::move(*third), "ptpn0", "ptpn1"};
    const std::string& p = peer_netns;
    const std::string& t = segment.third_netns.name();
    // Snooping off: the bridge floods the PTP group to every port whether or
    // not a membership report has been seen there.
    std::expected<void, std::string> made = run_all({
        {"-n", p, "link", "add", "ptpbr0", "type", "bridge", "mcast_snooping", "0"},
        {"-n", p, "addr", "flush", "dev", peer_link_end},
        {"-n", p, "link", "set", peer_link_end, "master", "ptpbr0"},
        {"-n", p, "link", "add", segment.peer_interface, "type", "veth", "peer", "name", "ptpn0b"},
        {"-n", p, "link", "set", "ptpn0b", "master", "ptpbr0"},
        {"-n", p, "addr", "add", peer_address + "/24", "dev", segment.peer_interface},
        {"-n", p, "link", "add", "ptpn1b", "type", "veth", "peer", "name", segment.third_interface, "netns", t},
        {"-n", p, "link", "set", "ptpn1b", "master", "ptpbr0"},
        {"-n", t, "addr", "add", next_address(peer_address) + "/24", "dev", segment.third_interface},
        {"-n", t, "link", "set", "lo", "up"},
        {"-n", p, "link", "set", "ptpbr0", "up"},
        {"-n", p, "link", "set", "ptpn0b", "up"},
        {"-n", p, "link", "set", "ptpn1b", "up"},
        {"-n", p, "link", "set", segment.peer_interface, "up"},
        {"-n", t, "link", "set", segment.third_interface, "up"},
    });
    if (!made) {
        return std::unexpected(made.error());
    }
    return segment;
}

std::expected<void, std::string> set_loopback(const std::string& netns, bool up) {
    return run_ip({"-n", netns, "link", "set", "lo", up ? "up" : "down"});
}

}  // namespace mivo_ptp::system_tests
