// The small socket calls the test's own sockets (PeerSocket, IpProbe) share:
// each that can fail is turned into a message naming the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <netinet/in.h>

namespace mivo_ptp::system_tests {

/// "WHAT: strerror(errno)".
std::string socket_error(const std::string& what);

std::expected<void, std::string> set_int_option(int fd, int level, int option, int value, const std::string& name);

/// `address` (dotted decimal) and `port` as a socket address.
sockaddr_in ipv4_address(const std::string& address, std::uint16_t port);

/// Waits at most `timeout` for `fd` to be readable; the error names `port`.
std::expected<void, std::string> wait_readable(int fd, std::chrono::milliseconds timeout, std::uint16_t port);

}  // namespace mivo_ptp::system_tests
