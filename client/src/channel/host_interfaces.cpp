// The helper's own rules: an interface is usable when it is up, not a
// loopback, multicast-capable and has an IPv4 address; a selection matches
// its name or its first IPv4 address.
#include "channel/host_interfaces.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <system_error>

namespace mivo_ptp::host_interfaces {
namespace {

// Finds the interface by name or adds it. The reference holds only until the next insertion, which
// may move the elements.
HostInterface& entry(std::vector<HostInterface>& list, const std::string& name) {
    auto found = std::ranges::find(list, name, &HostInterface::name);
    if (found != list.end()) {
        return *found;
    }
    list.push_back(HostInterface{name, std::nullopt, false, false, false});
    return list.back();
}

// Addresses are compared as text, so a selection must be written in the dotted form inet_ntop
// produces.
bool selects(const std::string& selection, const HostInterface& i) {
    return selection == i.name || (i.ipv4 && selection == *i.ipv4);
}

std::string describe(const HostInterface& i) {
    std::string why = i.unusable_because();
    if (!why.empty()) {
        return fmt::format("{} ({})", i.name, why);
    }
    // An empty reason implies that an address is set, so it can be read without a check.
    return fmt::format("{} ({})", i.name, *i.ipv4);
}

}  // namespace

// The first reason found is the one reported: a loopback that is also down reads "loopback". Empty
// means usable.
std::string HostInterface::unusable_because() const {
    if (loopback) {
        return "loopback";
    }
    if (!up) {
        return "down";
    }
    if (!multicast) {
        return "no multicast";
    }
    return ipv4 ? std::string() : std::string("no IPv4 address");
}

std::expected<std::vector<HostInterface>, std::string> host_interfaces() {
    ifaddrs* head = nullptr;
    int rc = 0;
    // An interrupted call is repeated; any other error leaves the loop with errno still set for
    // the message.
    while ((rc = ::getifaddrs(&head)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        return std::unexpected("cannot list the network interfaces: " +
                               std::system_category().message(errno));
    }
    // Frees the system's list on every way out; names and addresses are copied into the result
    // before that.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(head, &::freeifaddrs);
    std::vector<HostInterface> list;
    for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
        // getifaddrs gives one node per address, so an interface can come up several times and its
        // nodes are merged into one entry.
        HostInterface& i = entry(list, a->ifa_name);
        i.up = (a->ifa_flags & IFF_UP) != 0;
        i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        i.multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET && !i.ipv4) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            i.ipv4 = text;
        }
    }
    return list;
}

// Gathers every problem before it returns, so one message covers the whole selection. An empty
// selection passes.
std::expected<void, std::string> check_selection(const std::vector<std::string>& selection,
                                                 const std::vector<HostInterface>& host) {
    std::vector<std::string> unknown;
    std::vector<std::string> unusable;
    for (const std::string& s : selection) {
        auto found = std::ranges::find_if(host, [&](const HostInterface& i) { return selects(s, i); });
        if (found == host.end()) {
            unknown.push_back(s);
        } else if (std::string why = found->unusable_because(); !why.empty()) {
            unusable.push_back(fmt::format("{} cannot carry PTP ({})", s == found->name ? s : s + " (" + found->name + ")", why));
        }
    }
    if (unknown.empty() && unusable.empty()) {
        return {};
    }
    std::vector<std::string> problems;
    if (!unknown.empty()) {
        problems.push_back(fmt::format("no interface {} here", fmt::join(unknown, ", ")));
    }
    problems.insert(problems.end(), unusable.begin(), unusable.end());
    return std::unexpected(fmt::format("{}; {}", fmt::join(problems, "; "), list_present(host)));
}

std::string list_present(const std::vector<HostInterface>& host) {
    std::vector<std::string> present;
    for (const HostInterface& i : host) {
        present.push_back(describe(i));
    }
    return fmt::format("the interfaces here: {}", present.empty() ? std::string("none")
                                                                  : fmt::format("{}", fmt::join(present, ", ")));
}

}  // namespace mivo_ptp::host_interfaces
