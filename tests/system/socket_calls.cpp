/*
 * Wraps the few socket calls the tests' sockets share and turns their failures into text. The
 * option setter and the wait return an empty expected on success and a message otherwise. No state
 * is kept, and descriptors stay the caller's.
 */
#include "socket_calls.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

namespace mivo_ptp::system_tests {

// Reads errno, so it must run before another call can overwrite it.
std::string socket_error(const std::string& what) { return what + ": " + std::strerror(errno); }

std::expected<void, std::string> set_int_option(int fd, int level, int option, int value, const std::string& name) {
    if (::setsockopt(fd, level, option, &value, sizeof value) != 0) {
        return std::unexpected(socket_error("setsockopt " + name));
    }
    return {};
}

sockaddr_in ipv4_address(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
}

std::expected<void, std::string> wait_readable(int fd, std::chrono::milliseconds timeout, std::uint16_t port) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0) {
        return std::unexpected(socket_error("poll"));
    }
    // A timeout is no failure of poll and sets no errno, so the message is built from the port and
    // the wait.
    if (ready == 0) {
        return std::unexpected("no datagram on port " + std::to_string(port) + " within " +
                               std::to_string(timeout.count()) + " ms");
    }
    return {};
}

}  // namespace mivo_ptp::system_tests
