// Network endpoints: discovery of the interfaces on which PTP over IPv4
// multicast can run, and the UDP sockets that carry PTP on them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "error.hpp"
#include "mivo_ptp/wire.hpp"

namespace mivo_ptp_helper::net::imp {

// An IPv4 address, octets in network order (first octet first).
struct Ipv4Addr {
    std::array<std::uint8_t, 4> octets;
    bool operator==(const Ipv4Addr&) const = default;

    // From a 32-bit number whose top byte is the first octet.
    static constexpr Ipv4Addr from_u32(std::uint32_t v) {
        return {{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
    }
};
using HwAddr = std::array<std::uint8_t, 6>;

inline constexpr Ipv4Addr PTP_MULTICAST_ADDR = Ipv4Addr::from_u32(mivo_ptp::wire::PRIMARY_GROUP);
inline constexpr std::uint16_t PTP_EVENT_PORT = mivo_ptp::wire::EVENT_PORT;
inline constexpr std::uint16_t PTP_GENERAL_PORT = mivo_ptp::wire::GENERAL_PORT;
// The link-local group of the peer delay mechanism (--peer-delay).
inline constexpr Ipv4Addr PTP_PDELAY_MULTICAST_ADDR = Ipv4Addr::from_u32(mivo_ptp::wire::PDELAY_GROUP);
inline constexpr Ipv4Addr UNSPECIFIED_ADDR = {{0, 0, 0, 0}};
inline constexpr Ipv4Addr LIMITED_BROADCAST_ADDR = {{255, 255, 255, 255}};
// Stands for "no IPv4 address seen yet" while the list is built.
inline constexpr Ipv4Addr NO_IPV4_ADDR = {{255, 255, 255, 255}};

// One usable interface.
struct InterfaceInfo {
    std::string name;
    std::optional<std::string> other_name;
    std::size_t index = 0;  // kernel interface index
    Ipv4Addr ip_addr = NO_IPV4_ADDR;
    std::optional<HwAddr> hw_addr;
};

// Sole owner of one descriptor; closes it once, without retrying.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    void reset();

private:
    int fd_ = -1;
};

// Sender of a received datagram.
struct SocketAddrV4 {
    Ipv4Addr ip;
    std::uint16_t port;
};

// Where a send goes. A `ttl` of 0 leaves the socket's own TTL; any other
// value is set for this one packet (it rides with the send as control data).
struct Destination {
    Ipv4Addr address;
    std::uint16_t port;
    int ttl = 0;
};

// Whether a datagram's destination address (as IP_PKTINFO gives it) names
// this host rather than a group or a broadcast. The unspecified address
// (control data missing) counts as not unicast.
constexpr bool is_unicast_destination(Ipv4Addr to) {
    return to != UNSPECIFIED_ADDR && to != LIMITED_BROADCAST_ADDR && (to.octets[0] & 0xF0) != 0xE0;
}

// The kernel's software receive stamp of one datagram: realtime
// nanoseconds, 0 when the control data held none.
struct ReceiveStamp {
    std::uint64_t real = 0;
    bool truncated = false;  // MSG_CTRUNC
};

// One entry of a socket's error queue. A transmit stamp carries the key the
// kernel counted for its send (OPT_ID) and realtime nanoseconds.
struct ErrorQueueEntry {
    bool is_send_stamp = false;
    std::uint32_t key = 0;
    std::uint64_t real = 0;
};

class UdpSocket;

// The room of one batched receive in kernel-stamp mode: up to `capacity`
// datagrams of at most `datagram_size` bytes each, with their senders and
// stamps, taken by one `recvmmsg`. Built once at startup and reused, so a
// receive allocates nothing.
class ReceiveBatch {
public:
    ReceiveBatch(std::size_t capacity, std::size_t datagram_size);
    ReceiveBatch(ReceiveBatch&&) noexcept = default;
    ReceiveBatch& operator=(ReceiveBatch&&) noexcept = default;

    std::size_t capacity() const { return headers_.size(); }
    // The i-th datagram of the last receive, its sender and its stamp.
    std::span<const std::uint8_t> datagram(std::size_t i) const;
    SocketAddrV4 sender(std::size_t i) const;
    ReceiveStamp stamp(std::size_t i) const;
    // Its destination address, on a socket with destination addresses on
    // (enable_destination_addresses); the unspecified address otherwise.
    Ipv4Addr destination(std::size_t i) const;

private:
    friend class UdpSocket;
    // Gives every header its full areas again before the next receive.
    void rearm();

    std::size_t datagram_size_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> control_;
    std::vector<sockaddr_storage> names_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> headers_;
};

// One owned UDP socket.
class UdpSocket {
public:
    explicit UdpSocket(Fd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }

    // One `recvfrom` with flags 0; EAGAIN when nothing is queued.
    std::expected<std::size_t, IoError> recv_from(std::span<std::uint8_t> buf,
                                                  SocketAddrV4& from) const;
    // One `sendto` with MSG_NOSIGNAL.
    std::expected<std::size_t, IoError> send_to(std::span<const std::uint8_t> buf, Ipv4Addr addr,
                                                std::uint16_t port) const;
    // The same `sendto` when the destination keeps the socket's TTL; with a
    // TTL of its own, one `sendmsg` with MSG_NOSIGNAL carrying it (net_unicast.cpp).
    std::expected<std::size_t, IoError> send_to(std::span<const std::uint8_t> buf, const Destination& to) const;
    // One `recvmsg` with flags 0 on a socket with destination addresses on:
    // the datagram, its sender and the address it was sent to (the
    // unspecified address when the control data held none); EAGAIN when
    // nothing is queued (net_unicast.cpp).
    std::expected<std::size_t, IoError> recv_from_to(std::span<std::uint8_t> buf, SocketAddrV4& from,
                                                     Ipv4Addr& to) const;

    // Kernel-stamp mode (net_stamps.cpp). One `recvmmsg` with flags 0: as many datagrams as are queued, up to the
    // batch's capacity, each with its stamp; EAGAIN when none is.
    std::expected<std::size_t, IoError> recv_stamped_batch(ReceiveBatch& batch) const;
    // One `recvmsg` with MSG_ERRQUEUE | MSG_DONTWAIT: the next entry of the
    // error queue; EAGAIN when it is empty.
    std::expected<ErrorQueueEntry, IoError> read_error_queue() const;

private:
    Fd fd_;
};

// Kernel interface index of a name, 0 when there is none.
using IndexLookup = std::size_t (*)(const char* name);

// `if_nametoindex`, repeated while it is interrupted.
std::size_t if_nametoindex_retrying(const char* name);

// Builds the list of usable interfaces from a list of interface-address
// records (as `getifaddrs` returns it), logging each decision.
std::vector<InterfaceInfo> interfaces_from(const ifaddrs* head, const IndexLookup& lookup);

// Walks the system's interface addresses.
Result<std::vector<InterfaceInfo>> query_interfaces();

std::expected<UdpSocket, IoError> create_udp_socket(Ipv4Addr address, std::uint16_t port,
                                                    const InterfaceInfo* interface);
void set_reuse(int fd);
void bind_to_interface(int fd, const InterfaceInfo& interface);
Result<void> join_multicast_v4(const UdpSocket& socket, Ipv4Addr group,
                               const InterfaceInfo& interface);

// The sender of a datagram as `recvfrom` or `recvmmsg` filled it in.
SocketAddrV4 sender_address(const sockaddr_storage& ss);

// Stamping flags: software receive stamps, and on event sockets software
// transmit stamps without the packet (OPT_TSONLY), keyed per send (OPT_ID).
std::uint32_t receive_stamp_flags();
std::uint32_t send_stamp_flags();
// The SOF_TIMESTAMPING_* capabilities ETHTOOL_GET_TS_INFO reports for the
// interface, asked on socket `fd`.
std::expected<std::uint32_t, IoError> query_stamp_capabilities(int fd, const std::string& interface_name);
// SO_TIMESTAMPING with `flags`.
std::expected<void, IoError> set_stamping(int fd, std::uint32_t flags);
// Whether `capabilities` contain software transmit stamps.
bool has_send_stamps(std::uint32_t capabilities);

// IP_PKTINFO: every datagram received on `fd` carries the address it was
// sent to, which tells a group's datagram from one sent to this host.
std::expected<void, IoError> enable_destination_addresses(int fd);
// The destination address in a received datagram's control data, or the
// unspecified address.
Ipv4Addr destination_address(const msghdr& msg);
// IP_TOS with the DSCP in its upper six bits (ECN bits 0).
std::expected<void, IoError> set_dscp(int fd, std::uint8_t dscp);

// Sets an int-valued socket option.
std::expected<void, IoError> set_int_option(int fd, int level, int name, int value);

}  // namespace mivo_ptp_helper::net::imp

namespace mivo_ptp_helper::net {
using imp::InterfaceInfo;
using imp::Ipv4Addr;
using imp::PTP_EVENT_PORT;
using imp::PTP_GENERAL_PORT;
using imp::PTP_MULTICAST_ADDR;
using imp::PTP_PDELAY_MULTICAST_ADDR;
}  // namespace mivo_ptp_helper::net

// Dotted-decimal rendering, e.g. 192.168.1.10.
template <>
struct fmt::formatter<mivo_ptp_helper::net::imp::Ipv4Addr> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <typename Ctx>
    auto format(const mivo_ptp_helper::net::imp::Ipv4Addr& a, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}.{}.{}.{}", a.octets[0], a.octets[1], a.octets[2], a.octets[3]);
    }
};

// Sender rendering, e.g. 192.168.1.20:319.
template <>
struct fmt::formatter<mivo_ptp_helper::net::imp::SocketAddrV4> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <typename Ctx>
    auto format(const mivo_ptp_helper::net::imp::SocketAddrV4& a, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}:{}", a.ip, a.port);
    }
};
