// A peer socket that also reads the IP header fields of what it receives:
// the TTL (IP_RECVTTL), the TOS byte (IP_RECVTOS) and the destination
// address (IP_PKTINFO). The checks of the helper's packet marking (TTL of
// the peer-delay group, DSCP) and of unicast delivery read them here, on
// the peer's end of the link, as the network delivered them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "mivo_ptp/owned_fd.hpp"

namespace mivo_ptp::system_tests {

struct ProbedDatagram {
    std::vector<std::uint8_t> bytes;
    std::string source_address;       // dotted decimal
    std::string destination_address;  // dotted decimal, from IP_PKTINFO
    int ttl = -1;                     // -1: no IP_TTL record came
    int tos = -1;                     // -1: no IP_TOS record came
};

class IpProbe {
public:
    /// Bound to 0.0.0.0 and `port` on `interface` of namespace `netns`, with
    /// address reuse, a member of each of `groups` there.
    static std::expected<IpProbe, std::string> open(const std::string& netns, const std::string& interface,
                                                    std::uint16_t port, const std::vector<std::string>& groups);

    /// The next datagram, waiting at most `timeout`.
    std::expected<ProbedDatagram, std::string> receive(std::chrono::milliseconds timeout) const;

    /// Sends from this socket to `address` (dotted decimal) on `port`.
    std::expected<void, std::string> send_to(const std::string& address, std::uint16_t port,
                                             std::span<const std::uint8_t> bytes) const;

private:
    IpProbe(OwnedFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}

    OwnedFd fd_;
    std::uint16_t port_;
};

}  // namespace mivo_ptp::system_tests
