// The probe socket is made inside the peer namespace and keeps it.
#include "ip_probe.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "netns.hpp"
#include "socket_calls.hpp"

namespace mivo_ptp::system_tests {

namespace {

std::string dotted(const in_addr& a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::expected<void, std::string> join(int fd, const std::string& group, unsigned ifindex) {
    ip_mreqn req{};
    ::inet_pton(AF_INET, group.c_str(), &req.imr_multiaddr);
    // The index pins the membership to this interface; with 0 the kernel would choose one by its
    // routes.
    req.imr_ifindex = static_cast<int>(ifindex);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
        return std::unexpected(socket_error("IP_ADD_MEMBERSHIP " + group));
    }
    return {};
}

// Fields whose record is absent keep their defaults, so a ttl or tos of -1 can't be mistaken for a
// received 0.
void read_control(msghdr& msg, ProbedDatagram& d) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        // Type numbers have a meaning only within their level, so the level is checked first.
        if (c->cmsg_level != IPPROTO_IP) {
            continue;
        }
        if (c->cmsg_type == IP_TTL) {
            std::memcpy(&d.ttl, CMSG_DATA(c), sizeof(int));
        } else if (c->cmsg_type == IP_TOS) {
            // Unlike the TTL, which comes as an int, copying sizeof(int) here would take in bytes
            // past the value. The DSCP is the upper six bits: a TOS of 184 is DSCP 46.
            d.tos = *CMSG_DATA(c);  // one byte
        } else if (c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // ipi_addr is the destination in the IP header, so a multicast datagram shows its
            // group here, not the interface's own address.
            d.destination_address = dotted(info.ipi_addr);
        }
    }
}

}  // namespace

std::expected<IpProbe, std::string> IpProbe::open(const std::string& netns, const std::string& interface,
                                                  std::uint16_t port, const std::vector<std::string>& groups) {
    // Must come before the interface lookup and socket(), which both act in the thread's current
    // namespace. The socket stays in the one it was made in, so receive and send_to need not enter
    // it again.
    std::expected<NetnsEntry, std::string> entry = NetnsEntry::enter(netns);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    unsigned ifindex = ::if_nametoindex(interface.c_str());
    if (ifindex == 0) {
        return std::unexpected(socket_error("if_nametoindex " + interface));
    }
    OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(socket_error("socket"));
    }
    // r carries the first failure through the steps below: once it holds an error, the remaining
    // options are skipped and that error is returned.
    std::expected<void, std::string> r = set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
    for (auto [option, name] : {std::pair{IP_RECVTTL, "IP_RECVTTL"}, std::pair{IP_RECVTOS, "IP_RECVTOS"},
                                std::pair{IP_PKTINFO, "IP_PKTINFO"}}) {
        if (r) {
            r = set_int_option(fd.get(), IPPROTO_IP, option, 1, name);
        }
    }
    if (r) {
        // Set before bind, so the socket never takes datagrams for this port from another
        // interface.
        r = set_int_option(fd.get(), SOL_SOCKET, SO_BINDTOIFINDEX, static_cast<int>(ifindex), "SO_BINDTOIFINDEX");
    }
    if (!r) {
        return std::unexpected(r.error());
    }
    // The wildcard address lets one socket receive both unicast and group datagrams; bound to a
    // unicast address, it would not get the groups' traffic.
    sockaddr_in any = ipv4_address("0.0.0.0", port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return std::unexpected(socket_error("bind port " + std::to_string(port)));
    }
    for (const std::string& group : groups) {
        if (std::expected<void, std::string> joined = join(fd.get(), group, ifindex); !joined) {
            return std::unexpected(joined.error());
        }
    }
    return IpProbe(std::move(fd), port);
}

std::expected<ProbedDatagram, std::string> IpProbe::receive(std::chrono::milliseconds timeout) const {
    if (std::expected<void, std::string> ready = wait_readable(fd_.get(), timeout, port_); !ready) {
        return std::unexpected(ready.error());
    }
    ProbedDatagram d;
    // Larger than the largest UDP payload over IPv4, 65535 - 20 - 8 = 65507 bytes, so no datagram
    // is cut short.
    d.bytes.resize(65536);
    sockaddr_in from{};
    iovec iov{d.bytes.data(), d.bytes.size()};
    alignas(cmsghdr) unsigned char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Should the datagram be gone despite the wait, for instance discarded for a bad checksum,
    // this fails at once instead of blocking past the timeout.
    ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT);
    if (n < 0) {
        return std::unexpected(socket_error("recvmsg"));
    }
    // An empty datagram is valid: n is 0 and bytes ends up empty, without an error.
    d.bytes.resize(static_cast<std::size_t>(n));
    d.source_address = dotted(from.sin_addr);
    // Only after recvmsg, which sets msg_controllen to the length of the records it wrote; the
    // walk relies on that.
    read_control(msg, d);
    return d;
}

std::expected<void, std::string> IpProbe::send_to(const std::string& address, std::uint16_t port,
                                                  std::span<const std::uint8_t> bytes) const {
    sockaddr_in to = ipv4_address(address, port);
    // The socket is bound, so the datagram leaves with the probe's own port as its source port.
    ssize_t sent = ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0 || static_cast<std::size_t>(sent) != bytes.size()) {
        return std::unexpected(socket_error("sendto " + address));
    }
    return {};
}

}  // namespace mivo_ptp::system_tests
