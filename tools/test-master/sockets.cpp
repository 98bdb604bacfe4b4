// Plain socket calls, one line each returning the failed operation with its
// errno text. The send stamp is asked for without the packet (OPT_TSONLY):
// only one SYNC is in flight at a time, so no identifier is needed.
#include "sockets.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mivo_test_master {
namespace {

// Opens the two UDP sockets on one interface, sends to the PTP group and reads back the kernel's
// send and receive stamps. open_sockets builds both through open_bound, but only the event socket
// goes on to join_and_stamp. A send on it leaves a stamp on its error queue, which take_send_stamp
// has to collect before the next send, since nothing in the stamp says which message it belongs
// to. receive reads the ordinary queue, and both readers extract the time with software_stamp.
// Failures come back as text, not exceptions.
constexpr std::size_t MAX_DATAGRAM = 1500;

// Reads errno, so it must be called straight after the failing call, before anything else can
// overwrite it.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// The option's length is taken from T, so the caller's variable must have exactly the type the
// kernel expects for that option, such as int for the TTL or ip_mreqn for the interface.
template <typename T>
std::expected<void, std::string> set(int fd, int level, int name, const T& value, const char* what) {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0) {
        return std::unexpected(failed(std::string("setsockopt ") + what));
    }
    return {};
}

std::expected<mivo_ptp::OwnedFd, std::string> open_bound(std::uint16_t port, unsigned ifindex,
                                                         const std::string& interface) {
    // Non-blocking mode is what lets receive() return at once when no datagram is waiting.
    mivo_ptp::OwnedFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return std::unexpected(failed("socket"));
    }
    int one = 1;
    // A TTL of 1 keeps the multicast messages from being forwarded by routers, and loop 0 keeps
    // them from being delivered back to this host.
    int ttl = 1;
    int loop = 0;
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(ifindex);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Group datagrams carry the multicast address as destination, so a socket bound to the
    // interface's own address would not get them. SO_BINDTODEVICE does the limiting to one
    // interface instead.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The braced list is built before the loop body runs, so all four options are attempted in
    // order, and the first failure in the list is the one reported.
    for (auto ok : {set(fd.get(), SOL_SOCKET, SO_REUSEADDR, one, "SO_REUSEADDR"),
                    set(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, out, "IP_MULTICAST_IF"),
                    set(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, ttl, "IP_MULTICAST_TTL"),
                    set(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, loop, "IP_MULTICAST_LOOP")}) {
        if (!ok) {
            return std::unexpected(ok.error());
        }
    }
    // This option takes the name's characters and their length, not a fixed-size value, so it
    // cannot go through set().
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                   static_cast<socklen_t>(interface.size())) != 0) {
        return std::unexpected(failed("SO_BINDTODEVICE " + interface));
    }
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return std::unexpected(failed("bind port " + std::to_string(port)));
    }
    return fd;
}

std::expected<void, std::string> join_and_stamp(int fd, unsigned ifindex) {
    ip_mreqn group{};
    group.imr_multiaddr.s_addr = htonl(mivo_ptp::wire::PRIMARY_GROUP);
    group.imr_ifindex = static_cast<int>(ifindex);
    // The TX and RX flags make the kernel generate stamps; SOF_TIMESTAMPING_SOFTWARE makes it
    // report them. Without the latter no software stamp would arrive in the control data.
    unsigned flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                     SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
    if (auto ok = set(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, group, "IP_ADD_MEMBERSHIP"); !ok) {
        return ok;
    }
    return set(fd, SOL_SOCKET, SO_TIMESTAMPING, flags, "SO_TIMESTAMPING");
}

// Walks the control messages for the first non-zero software time. Slot 0 of scm_timestamping
// holds the software stamp, and zeros there mean none was taken. Seconds are widened before
// multiplying: 5 s and 7 ns give 5'000'000'007.
std::optional<std::int64_t> software_stamp(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
            scm_timestamping ts{};
            // The control data need not be aligned for the struct, hence a copy and not a cast.
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            if (ts.ts[0].tv_sec != 0 || ts.ts[0].tv_nsec != 0) {
                return std::int64_t{ts.ts[0].tv_sec} * 1'000'000'000 + ts.ts[0].tv_nsec;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<PtpSockets, std::string> open_sockets(const std::string& interface) {
    unsigned ifindex = if_nametoindex(interface.c_str());
    if (ifindex == 0) {
        return std::unexpected(failed("interface " + interface));
    }
    auto event = open_bound(EVENT_PORT, ifindex, interface);
    if (!event) {
        return std::unexpected(event.error());
    }
    if (auto ok = join_and_stamp(event->get(), ifindex); !ok) {
        return std::unexpected(ok.error());
    }
    // The general socket gets neither group membership nor stamping.
    auto general = open_bound(GENERAL_PORT, ifindex, interface);
    if (!general) {
        return std::unexpected(general.error());
    }
    return PtpSockets{std::move(*event), std::move(*general)};
}

std::expected<void, std::string> send_to_group(int fd, std::uint16_t port,
                                               std::span<const std::uint8_t> message) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(mivo_ptp::wire::PRIMARY_GROUP);
    if (sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        return std::unexpected(failed("sendto port " + std::to_string(port)));
    }
    return {};
}

// Call it after a send on the stamping socket. Each success removes one entry from the error
// queue, so a stamp can be taken only once.
std::expected<std::int64_t, std::string> take_send_stamp(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, 0, 0};  // the error queue shows as POLLERR, asked for or not
    // A timeout, a failed poll and a wake-up without POLLERR all end in this one result.
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || (p.revents & POLLERR) == 0) {
        return std::unexpected(std::string("no send stamp within ") + std::to_string(timeout.count()) + " ms");
    }
    alignas(cmsghdr) char control[256];
    // No data buffer is set: with OPT_TSONLY the entry carries no packet, only the control data.
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd, &msg, MSG_ERRQUEUE) < 0) {
        return std::unexpected(failed("recvmsg MSG_ERRQUEUE"));
    }
    std::optional<std::int64_t> stamp = software_stamp(msg);
    if (!stamp) {
        return std::unexpected(std::string("error queue message without a software stamp"));
    }
    return *stamp;
}

// Has three outcomes: an error, a success holding nullopt when no datagram is there, and a success
// holding a message. The message's stamp may still be missing, so callers must check realtime_ns
// separately.
std::expected<std::optional<Received>, std::string> receive(int fd) {
    Received r;
    r.message.resize(MAX_DATAGRAM);
    iovec iov{r.message.data(), r.message.size()};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) {
        // An interrupted call counts as nothing waiting, which hands control back to the caller
        // after a signal.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return std::optional<Received>{};
        }
        return std::unexpected(failed("recvmsg"));
    }
    // n is at most MAX_DATAGRAM, so this only shrinks the buffer. A zero-length datagram yields an
    // empty message, not nullopt.
    r.message.resize(static_cast<std::size_t>(n));
    r.realtime_ns = software_stamp(msg);
    return std::optional<Received>{std::move(r)};
}

std::expected<mivo_ptp::ClockIdentity, std::string> identity_from_mac(const std::string& interface) {
    mivo_ptp::OwnedFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq req{};
    if (!fd || interface.size() >= sizeof req.ifr_name) {
        return std::unexpected(failed("socket for SIOCGIFHWADDR"));
    }
    // The request was zeroed and the name is shorter than the field, so the copied name stays
    // terminated.
    std::memcpy(req.ifr_name, interface.c_str(), interface.size());
    if (ioctl(fd.get(), SIOCGIFHWADDR, &req) != 0) {
        return std::unexpected(failed("SIOCGIFHWADDR " + interface));
    }
    // sa_data is plain char; reading it as unsigned bytes keeps values above 0x7F from turning
    // negative. The MAC 00:aa:bb:00:00:01 gives the identity 00 aa bb ff fe 00 00 01.
    const auto* mac = reinterpret_cast<const std::uint8_t*>(req.ifr_hwaddr.sa_data);
    return mivo_ptp::ClockIdentity{mac[0], mac[1], mac[2], 0xFF, 0xFE, mac[3], mac[4], mac[5]};
}

}  // namespace mivo_test_master
