// The sockets are made while the thread is inside the target namespace and
// keep that namespace afterwards; each system call that can fail is turned
// into a message naming the call.
#include "peer_socket.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "netns.hpp"
#include "socket_calls.hpp"

namespace mivo_ptp::system_tests {

namespace {

// Makes an IPv4 UDP socket on the wildcard address. An ifindex of 0 means no device binding, so
// the socket takes the port on every interface. On each early return the OwnedFd goes out of scope
// and takes the half-configured socket with it.
std::expected<OwnedFd, std::string> bound_socket(std::uint16_t port, bool reuse, unsigned ifindex) {
    OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(socket_error("socket"));
    }
    // Starts out holding success, so a call with reuse false and ifindex 0 skips both options and
    // goes straight on to bind.
    std::expected<void, std::string> r;
    if (reuse) {
        r = set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
    }
    // Both options have to be set before bind, since the kernel weighs address reuse and the bound
    // device when it decides whether the port is already taken. A failed SO_REUSEADDR skips this
    // step and is the error reported.
    if (r && ifindex != 0) {
        r = set_int_option(fd.get(), SOL_SOCKET, SO_BINDTOIFINDEX, static_cast<int>(ifindex), "SO_BINDTOIFINDEX");
    }
    if (!r) {
        return std::unexpected(r.error());
    }
    sockaddr_in any = ipv4_address("0.0.0.0", port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return std::unexpected(socket_error("bind port " + std::to_string(port)));
    }
    return fd;
}

// Needs the ifindex as numbered in the socket's own namespace. Membership covers only what the
// socket receives, so the outgoing side is set separately.
std::expected<void, std::string> join_group(int fd, unsigned ifindex) {
    ip_mreqn join{};
    ::inet_pton(AF_INET, PTP_MULTICAST_GROUP, &join.imr_multiaddr);
    join.imr_ifindex = static_cast<int>(ifindex);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        return std::unexpected(socket_error("IP_ADD_MEMBERSHIP"));
    }
    // Without this the routing table would pick the interface for multicast sends, and a namespace
    // with several links could send out of the wrong one.
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(ifindex);
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) {
        return std::unexpected(socket_error("IP_MULTICAST_IF"));
    }
    // Stops the kernel from looping sent multicast back to this host, so receive does not return
    // the socket's own messages.
    return set_int_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 0, "IP_MULTICAST_LOOP");
}

}  // namespace

std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The entry has to live until the socket exists, because both the interface lookup and the socket
// call act on the namespace the thread is in at that moment.
std::expected<PeerSocket, std::string> PeerSocket::open(const std::string& netns, const std::string& interface,
                                                        std::uint16_t port) {
    std::expected<NetnsEntry, std::string> entry = NetnsEntry::enter(netns);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    // Interface indexes belong to a namespace, so the lookup comes after entering. 0 is never a
    // valid index and signals failure here; passed on, it would turn off the device binding in
    // bound_socket.
    unsigned ifindex = ::if_nametoindex(interface.c_str());
    if (ifindex == 0) {
        return std::unexpected(socket_error("if_nametoindex " + interface));
    }
    // Reuse lets the peers of several links in one namespace share the port;
    // the device binding keeps each one to its own link.
    std::expected<OwnedFd, std::string> fd = bound_socket(port, true, ifindex);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    std::expected<void, std::string> joined = join_group(fd->get(), ifindex);
    if (!joined) {
        return std::unexpected(joined.error());
    }
    return PeerSocket(std::move(*fd), port);
}

namespace {

std::expected<void, std::string> send_whole(int fd, const sockaddr_in& to, std::span<const std::uint8_t> bytes) {
    ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) {
        return std::unexpected(socket_error("sendto"));
    }
    // The cast is sound only because negative results have already returned.
    if (static_cast<std::size_t>(sent) != bytes.size()) {
        return std::unexpected("sendto sent " + std::to_string(sent) + " of " + std::to_string(bytes.size()));
    }
    return {};
}

}  // namespace

// The clock is read before the send, so the returned time is never later than the datagram's
// departure.
std::expected<std::uint64_t, std::string> PeerSocket::send_to_group(std::span<const std::uint8_t> bytes) const {
    std::uint64_t before = monotonic_ns();
    std::expected<void, std::string> sent = send_whole(fd_.get(), ipv4_address(PTP_MULTICAST_GROUP, port_), bytes);
    if (!sent) {
        return std::unexpected(sent.error());
    }
    return before;
}

std::expected<void, std::string> PeerSocket::send_to(const std::string& address,
                                                     std::span<const std::uint8_t> bytes) const {
    return send_whole(fd_.get(), ipv4_address(address, port_), bytes);
}

std::expected<Datagram, std::string> PeerSocket::receive(std::chrono::milliseconds timeout) const {
    if (std::expected<void, std::string> ready = wait_readable(fd_.get(), timeout, port_); !ready) {
        return std::unexpected(ready.error());
    }
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // Linux can report a socket readable and then drop the datagram, for example on a bad
    // checksum. MSG_DONTWAIT turns that into an error where a blocking call could wait past the
    // timeout.
    ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
        return std::unexpected(socket_error("recvfrom"));
    }
    // An empty datagram gives n = 0 and is returned as a success with no bytes.
    buffer.resize(static_cast<std::size_t>(n));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return Datagram{std::move(buffer), text, ntohs(from.sin_port)};
}

// The caller holds the port for as long as it keeps the returned descriptor. If another socket
// already has the port, the bind fails and its error is returned.
std::expected<OwnedFd, std::string> occupy_udp_port(const std::string& netns, std::uint16_t port) {
    std::expected<NetnsEntry, std::string> entry = NetnsEntry::enter(netns);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    return bound_socket(port, false, 0);
}

}  // namespace mivo_ptp::system_tests
