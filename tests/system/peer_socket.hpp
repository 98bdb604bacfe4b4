// UDP sockets that the test process creates inside a namespace: the PTP
// peer at the far end of a veth link, and plain sockets that occupy a port in
// the helper's namespace. Every descriptor is close-on-exec, so a helper
// started later never inherits one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "mivo_ptp/owned_fd.hpp"

namespace mivo_ptp::system_tests {

inline constexpr std::uint16_t PTP_EVENT_PORT = 319;
inline constexpr std::uint16_t PTP_GENERAL_PORT = 320;
inline constexpr const char* PTP_MULTICAST_GROUP = "224.0.1.129";

/// CLOCK_MONOTONIC in nanoseconds; the same clock in every network namespace.
std::uint64_t monotonic_ns();

struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::string source_address;  // dotted decimal
    std::uint16_t source_port = 0;
};

/// A PTP node's socket on one interface of a namespace: bound to 0.0.0.0 and
/// the port, tied to the interface, member of 224.0.1.129 there, sending its
/// multicast out of that interface and not hearing its own.
class PeerSocket {
public:
    static std::expected<PeerSocket, std::string> open(const std::string& netns,
                                                       const std::string& interface,
                                                       std::uint16_t port);

    /// Sends to 224.0.1.129 on this socket's port. Returns the monotonic time
    /// read just before the send.
    std::expected<std::uint64_t, std::string> send_to_group(std::span<const std::uint8_t> bytes) const;

    /// Sends to `address` (dotted decimal) on this socket's port.
    std::expected<void, std::string> send_to(const std::string& address, std::span<const std::uint8_t> bytes) const;

    /// The next datagram, waiting at most `timeout`.
    std::expected<Datagram, std::string> receive(std::chrono::milliseconds timeout) const;

    int fd() const noexcept { return fd_.get(); }
    std::uint16_t port() const noexcept { return port_; }

private:
    PeerSocket(OwnedFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}

    OwnedFd fd_;
    std::uint16_t port_;
};

/// A UDP socket bound to 0.0.0.0 and `port` in the namespace, without
/// SO_REUSEADDR or SO_REUSEPORT, so that no other socket can bind the port.
std::expected<OwnedFd, std::string> occupy_udp_port(const std::string& netns, std::uint16_t port);

}  // namespace mivo_ptp::system_tests
