// The socket calls of kernel-stamp mode: asking an interface for its stamping
// capabilities, switching stamping on, receiving a datagram with its stamp,
// and reading transmit stamps from the error queue. Only the kernel-stamp
// receive and send steps call them; the default mode never does.
#include <cerrno>
#include <cstring>
#include <ctime>

#include <linux/errqueue.h>
#include <linux/ethtool.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "clock.hpp"
#include "ffi.hpp"
#include "net.hpp"

namespace mivo_ptp_helper::net::imp {

namespace {

// Room for SCM_TIMESTAMPING (three timespecs) on receive, and for it and the
// IP_RECVERR record (sock_extended_err and the offender's address) on the
// error queue, with spare room so that an extra record shows as such rather
// than as truncation of the stamp.
// With --unicast the destination address (IP_PKTINFO) comes along too.
constexpr std::size_t RECEIVE_CONTROL_SIZE =
    CMSG_SPACE(sizeof(scm_timestamping)) + CMSG_SPACE(sizeof(in_pktinfo)) + 64;
// A batch keeps its control areas back to back, each aligned for a header.
static_assert(RECEIVE_CONTROL_SIZE % alignof(cmsghdr) == 0);
constexpr std::size_t ERROR_QUEUE_CONTROL_SIZE =
    CMSG_SPACE(sizeof(scm_timestamping)) + CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in)) + 64;

// The software stamp is the first of the three.
std::uint64_t software_stamp(const cmsghdr* c) {
    scm_timestamping ts;
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    return clock::from_timespec(ts.ts[0]);
}

bool is_stamp_record(const cmsghdr* c) {
    return c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPING &&
           c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping));
}

// The stamp in the control data of a received datagram.
ReceiveStamp receive_stamp(const msghdr& msg) {
    ReceiveStamp stamp{0, (msg.msg_flags & MSG_CTRUNC) != 0};
    // CMSG_NXTHDR takes a mutable header; it only reads through it.
    msghdr& m = const_cast<msghdr&>(msg);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (is_stamp_record(c)) {
            stamp.real = software_stamp(c);
        }
    }
    return stamp;
}

}  // namespace

std::uint32_t receive_stamp_flags() { return SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE; }

std::uint32_t send_stamp_flags() {
    return SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID;
}

bool has_send_stamps(std::uint32_t capabilities) { return (capabilities & SOF_TIMESTAMPING_TX_SOFTWARE) != 0; }

std::expected<std::uint32_t, IoError> query_stamp_capabilities(int fd, const std::string& interface_name) {
    ethtool_ts_info info{};
    info.cmd = ETHTOOL_GET_TS_INFO;
    ifreq req{};
    std::strncpy(req.ifr_name, interface_name.c_str(), sizeof req.ifr_name - 1);
    req.ifr_data = reinterpret_cast<char*>(&info);
    if (::ioctl(fd, SIOCETHTOOL, &req) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return info.so_timestamping;
}

std::expected<void, IoError> set_stamping(int fd, std::uint32_t flags) {
    int value = static_cast<int>(flags);
    return set_int_option(fd, SOL_SOCKET, SO_TIMESTAMPING, value);
}

ReceiveBatch::ReceiveBatch(std::size_t capacity, std::size_t datagram_size)
    : datagram_size_(datagram_size), bytes_(capacity * datagram_size), control_(capacity * RECEIVE_CONTROL_SIZE),
      names_(capacity), iov_(capacity), headers_(capacity) {
    for (std::size_t i = 0; i < capacity; ++i) {
        iov_[i] = iovec{bytes_.data() + i * datagram_size, datagram_size};
    }
    rearm();
}

void ReceiveBatch::rearm() {
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        msghdr& m = headers_[i].msg_hdr;
        m = msghdr{};
        m.msg_name = &names_[i];
        m.msg_namelen = sizeof names_[i];
        m.msg_iov = &iov_[i];
        m.msg_iovlen = 1;
        m.msg_control = control_.data() + i * RECEIVE_CONTROL_SIZE;
        m.msg_controllen = RECEIVE_CONTROL_SIZE;
        names_[i].ss_family = AF_UNSPEC;
    }
}

std::span<const std::uint8_t> ReceiveBatch::datagram(std::size_t i) const {
    return {bytes_.data() + i * datagram_size_, headers_[i].msg_len};
}

SocketAddrV4 ReceiveBatch::sender(std::size_t i) const { return sender_address(names_[i]); }

ReceiveStamp ReceiveBatch::stamp(std::size_t i) const { return receive_stamp(headers_[i].msg_hdr); }

Ipv4Addr ReceiveBatch::destination(std::size_t i) const { return destination_address(headers_[i].msg_hdr); }

std::expected<std::size_t, IoError> UdpSocket::recv_stamped_batch(ReceiveBatch& batch) const {
    batch.rearm();
    int n = ::recvmmsg(fd_.get(), batch.headers_.data(), static_cast<unsigned>(batch.capacity()), 0, nullptr);
    if (n < 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return static_cast<std::size_t>(n);
}

std::expected<ErrorQueueEntry, IoError> UdpSocket::read_error_queue() const {
    alignas(cmsghdr) std::uint8_t control[ERROR_QUEUE_CONTROL_SIZE];
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd_.get(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
        return std::unexpected(IoError::last_os_error());
    }
    ErrorQueueEntry entry;
    bool keyed = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (is_stamp_record(c)) {
            entry.real = software_stamp(c);
        } else if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR &&
                   c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
            sock_extended_err err;
            std::memcpy(&err, CMSG_DATA(c), sizeof err);
            keyed = err.ee_errno == ENOMSG && err.ee_origin == SO_EE_ORIGIN_TIMESTAMPING &&
                    err.ee_info == SCM_TSTAMP_SND;
            entry.key = err.ee_data;
        }
    }
    entry.is_send_stamp = keyed && entry.real != 0;
    return entry;
}

}  // namespace mivo_ptp_helper::net::imp
