// The socket calls of the unicast and peer-delay modes on loopback sockets:
// the destination address of a received datagram, a send with a TTL of its
// own, and the DSCP in the TOS byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstring>
#include <optional>

#include "net.hpp"

namespace mivo_ptp_helper::net::imp {
namespace {

// The tests send real datagrams from one socket to another over loopback and check what the
// receiver sees, or read an option back from the kernel. Each test or case makes its own
// LoopbackPair, so no option or queued datagram carries over. The constructor has to learn the
// port before anything can be sent. Receive options are switched on before the send, and the
// destination or TTL is then read along with the datagram.
constexpr Ipv4Addr LOOPBACK = {{127, 0, 0, 1}};

// A receiving socket on 127.0.0.1 (a port of the kernel's choosing, a
// bounded wait) and a sending socket.
struct LoopbackPair {
    UdpSocket rx{Fd(::socket(AF_INET, SOCK_DGRAM, 0))};
    UdpSocket tx{Fd(::socket(AF_INET, SOCK_DGRAM, 0))};
    // In host byte order, as send_to is given it; the constructor converts it from the socket
    // address.
    std::uint16_t port = 0;

    LoopbackPair() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // Two seconds, so a lost datagram ends in a failed receive instead of a test that hangs.
        timeval wait{2, 0};
        EXPECT_EQ(::bind(rx.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        // Port 0 in the bind lets the kernel pick a free port, so the number can be read back only
        // after it.
        EXPECT_EQ(::getsockname(rx.fd(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
        EXPECT_EQ(::setsockopt(rx.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
        port = ntohs(sa.sin_port);
    }
};

// The TTL of the next datagram on `fd`, which has IP_RECVTTL on.
std::optional<int> received_ttl(int fd) {
    std::array<std::uint8_t, 64> data{};
    // The CMSG macros read this buffer as cmsghdr structures, so it needs their alignment, which a
    // plain byte array does not promise.
    alignas(cmsghdr) std::uint8_t control[64];
    iovec iov{data.data(), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // A timeout ends here too. The empty result is unequal to every wanted TTL, so the caller's
    // comparison fails.
    if (::recvmsg(fd, &msg, 0) < 0) {
        return std::nullopt;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
            int ttl = 0;
            // Copied because CMSG_DATA is not guaranteed to be aligned for an int.
            std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            return ttl;
        }
    }
    return std::nullopt;
}

TEST(NetUnicast, ReceivesTheDestinationAddressWithTheDatagram) {
    LoopbackPair p;
    ASSERT_TRUE(enable_destination_addresses(p.rx.fd()));
    const std::array<std::uint8_t, 5> bytes{1, 2, 3, 4, 5};
    ASSERT_TRUE(p.tx.send_to(bytes, LOOPBACK, p.port));
    std::array<std::uint8_t, 16> buf{};
    SocketAddrV4 from{};
    // Starts with a value other than the expected one, so the check below proves that recv_from_to
    // filled it in.
    Ipv4Addr to = UNSPECIFIED_ADDR;
    std::expected<std::size_t, IoError> n = p.rx.recv_from_to(buf, from, to);
    ASSERT_TRUE(n) << fmt::format("{}", n.error());
    EXPECT_EQ(*n, 5u);
    EXPECT_EQ(from.ip, LOOPBACK);
    EXPECT_EQ(to, LOOPBACK);
    EXPECT_TRUE(is_unicast_destination(to));
}

TEST(NetUnicast, WithoutDestinationAddressesTheDestinationIsUnspecified) {
    LoopbackPair p;
    const std::array<std::uint8_t, 1> bytes{9};
    ASSERT_TRUE(p.tx.send_to(bytes, LOOPBACK, p.port));
    std::array<std::uint8_t, 16> buf{};
    SocketAddrV4 from{};
    // Starts as a real address, so the test shows that it is overwritten with the unspecified one
    // and not merely left alone.
    Ipv4Addr to = LOOPBACK;
    ASSERT_TRUE(p.rx.recv_from_to(buf, from, to));
    EXPECT_EQ(to, UNSPECIFIED_ADDR);
    EXPECT_FALSE(is_unicast_destination(to));
}

TEST(NetUnicast, ADestinationWithItsOwnTtlOverridesTheSocketsTtl) {
    struct Case {
        const char* name;
        int destination_ttl;
        int want;
    };
    // A destination TTL of 0 means none of its own, so the 9 set on the socket applies; 1 and 200
    // replace it for the packet. Loopback has no router to lower the value, so it arrives as sent.
    const Case cases[] = {{"the socket's TTL", 0, 9}, {"TTL 1 for this packet", 1, 1}, {"TTL 200", 200, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair p;
        ASSERT_TRUE(set_int_option(p.rx.fd(), IPPROTO_IP, IP_RECVTTL, 1));
        ASSERT_TRUE(set_int_option(p.tx.fd(), IPPROTO_IP, IP_TTL, 9));
        const std::array<std::uint8_t, 3> bytes{7, 8, 9};
        std::expected<std::size_t, IoError> sent = p.tx.send_to(bytes, Destination{LOOPBACK, p.port, c.destination_ttl});
        ASSERT_TRUE(sent) << fmt::format("{}", sent.error());
        EXPECT_EQ(*sent, 3u);
        EXPECT_EQ(received_ttl(p.rx.fd()), c.want);
    }
}

TEST(NetUnicast, SetsTheDscpInTheUpperSixBitsOfTheTos) {
    for (std::uint8_t dscp : {std::uint8_t{0}, std::uint8_t{10}, std::uint8_t{46}, std::uint8_t{63}}) {
        SCOPED_TRACE(static_cast<int>(dscp));
        LoopbackPair p;
        ASSERT_TRUE(set_dscp(p.tx.fd(), dscp));
        // Not a possible TOS value, so the case for DSCP 0 cannot pass on an unfilled variable.
        int tos = -1;
        socklen_t len = sizeof tos;
        ASSERT_EQ(::getsockopt(p.tx.fd(), IPPROTO_IP, IP_TOS, &tos, &len), 0);
        // DSCP 46 gives 46 << 2 = 184 and the largest, 63, gives 252; the lower two bits stay 0.
        EXPECT_EQ(tos, dscp << 2);
    }
}

}  // namespace
}  // namespace mivo_ptp_helper::net::imp
