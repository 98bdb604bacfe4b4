// Interfaces beyond the fixture's veth links, for the discovery tests: tap
// and tun devices made inside one namespace with exactly the flags and
// addresses a case needs. A tap is the stand-in for a plain Ethernet device
// (it has a MAC address and multicast, and is up without a carrier); a tun
// is point-to-point and has no link-layer address at all. Both are made with
// IPv6 address generation off, so that no link-local address appears by
// itself and the address records of a namespace are only those asked for.
// Beside them, a bridged segment on which several PTP nodes meet the helper.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "netns.hpp"

namespace mivo_ptp::system_tests {

enum class DeviceKind { Tap, Tun };

struct ExtraInterface {
    std::string name;
    DeviceKind kind = DeviceKind::Tap;
    bool up = true;
    bool multicast = true;
    std::optional<std::string> mac;  // "02:00:00:00:00:01"; taps only
    std::vector<std::string> ipv4;   // "10.1.2.3/24", added in this order
    std::vector<std::string> ipv6;   // "fd00::1/64", added without DAD
};

/// Makes the interface in `netns`: addresses first, then the link state.
std::expected<void, std::string> add_extra_interface(const std::string& netns, const ExtraInterface& device);

/// Owner of extra interfaces of one namespace; removes them when it goes,
/// so that the next case of a table starts from the fixture's topology.
class ExtraInterfaces {
public:
    explicit ExtraInterfaces(std::string netns) : netns_(std::move(netns)) {}
    ExtraInterfaces(const ExtraInterfaces&) = delete;
    ExtraInterfaces& operator=(const ExtraInterfaces&) = delete;
    ~ExtraInterfaces();

    /// Adds every interface, in order; the first failure stops.
    std::expected<void, std::string> add(const std::vector<ExtraInterface>& devices);

private:
    std::string netns_;
    std::vector<std::string> names_;
};

/// A shared Ethernet segment for three PTP nodes: a bridge in the peer
/// namespace takes the peer's end of a veth link to the helper as a port, and
/// two more veth pairs: one to an interface in the peer namespace (carrying
/// the peer's address) and one to an interface in a third namespace (the next
/// address of the same subnet). Nodes in two namespaces are needed because a
/// namespace drops multicast whose source is one of its own addresses.
struct BridgedSegment {
    NamedNetns third_netns;
    std::string peer_interface;   // in the peer namespace
    std::string third_interface;  // in the third namespace
};

/// `peer_address` is the dotted-decimal address of `peer_link_end` in a /24;
/// `third_netns` is made here and goes with the result.
std::expected<BridgedSegment, std::string> make_bridged_segment(const std::string& peer_netns,
                                                                const std::string& peer_link_end,
                                                                const std::string& peer_address,
                                                                const std::string& third_netns);

/// "ip -n <netns> link set lo <up|down>".
std::expected<void, std::string> set_loopback(const std::string& netns, bool up);

}  // namespace mivo_ptp::system_tests
