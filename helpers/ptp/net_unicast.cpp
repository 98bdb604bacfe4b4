// The socket calls of the unicast and peer-delay modes: receiving a datagram
// with the address it was sent to (IP_PKTINFO), sending one packet with a
// TTL of its own (the link-local peer-delay group), and the DSCP of a
// socket. The default mode never calls them, so its receive and send stay
// one `recvfrom` and one `sendto`.
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

#include "net.hpp"

namespace mivo_ptp_helper::net::imp {

namespace {

// Room for the IP_PKTINFO record, with spare room so that an unexpected
// record is skipped rather than cutting this one.
constexpr std::size_t DESTINATION_CONTROL_SIZE = CMSG_SPACE(sizeof(in_pktinfo)) + 64;
constexpr std::size_t TTL_CONTROL_SIZE = CMSG_SPACE(sizeof(int));

}  // namespace

std::expected<void, IoError> enable_destination_addresses(int fd) {
    return set_int_option(fd, IPPROTO_IP, IP_PKTINFO, 1);
}

std::expected<void, IoError> set_dscp(int fd, std::uint8_t dscp) {
    return set_int_option(fd, IPPROTO_IP, IP_TOS, dscp << 2);
}

Ipv4Addr destination_address(const msghdr& msg) {
    // CMSG_NXTHDR takes a mutable header; it only reads through it.
    msghdr& m = const_cast<msghdr&>(msg);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            Ipv4Addr to;
            // ipi_addr is the header's destination; ipi_spec_dst the local
            // address a reply would come from.
            std::memcpy(to.octets.data(), &info.ipi_addr, 4);
            return to;
        }
    }
    return UNSPECIFIED_ADDR;
}

std::expected<std::size_t, IoError> UdpSocket::recv_from_to(std::span<std::uint8_t> buf, SocketAddrV4& from,
                                                            Ipv4Addr& to) const {
    sockaddr_storage ss;
    ss.ss_family = AF_UNSPEC;
    alignas(cmsghdr) std::uint8_t control[DESTINATION_CONTROL_SIZE];
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
    if (n < 0) {
        return std::unexpected(IoError::last_os_error());
    }
    from = sender_address(ss);
    to = destination_address(msg);
    return static_cast<std::size_t>(n);
}

std::expected<std::size_t, IoError> UdpSocket::send_to(std::span<const std::uint8_t> buf,
                                                       const Destination& to) const {
    if (to.ttl == 0) {
        return send_to(buf, to.address, to.port);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port);
    std::memcpy(&sa.sin_addr, to.address.octets.data(), 4);
    // sendmsg only reads the data through this pointer.
    iovec iov{const_cast<std::uint8_t*>(buf.data()), buf.size()};
    alignas(cmsghdr) std::uint8_t control[TTL_CONTROL_SIZE] = {};
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // For a group the kernel takes this TTL in place of the socket's
    // multicast TTL as well.
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &to.ttl, sizeof(int));
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return static_cast<std::size_t>(n);
}

}  // namespace mivo_ptp_helper::net::imp
