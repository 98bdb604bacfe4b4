// The rtnetlink socket. The dumps of the links and then the IPv4 addresses
// go one after the other (a netlink socket serves one dump at a time), the
// second sent when the first one's NLMSG_DONE has been read.
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "driver/link_watch.hpp"
#include "channel/os_error.hpp"

namespace mivo_ptp::detail {
std::expected<LinkWatch, std::string> LinkWatch::open() {
    OwnedFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) {
        return std::unexpected(os_error("socket(NETLINK_ROUTE)", errno));
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    // The groups are joined before the dump is requested, so a change made while the dump runs is
    // still delivered as a notification.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return std::unexpected(os_error("bind(NETLINK_ROUTE)", errno));
    }
    LinkWatch watch(std::move(fd));
    if (!watch.request_dump(RTM_GETLINK)) {
        return std::unexpected(os_error("send(RTM_GETLINK)", errno));
    }
    return watch;
}

bool LinkWatch::request_dump(std::uint16_t type) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    // The length is that of the header and the one-byte body, 17, not the padded size of the
    // struct.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence_++;
    // Limits the address dump to IPv4, in line with the group joined in open().
    request.body.rtgen_family = type == RTM_GETADDR ? AF_INET : AF_UNSPEC;
    return ::send(fd_.get(), &request, request.header.nlmsg_len, 0) >= 0;
}

std::vector<LinkEvent> LinkWatch::read() {
    std::vector<LinkEvent> events;
    for (;;) {
        ssize_t got = ::recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // The kernel reports an overflow once and the socket stays usable, so the loss becomes an
        // event in its place among the others and reading goes on.
        if (got < 0 && errno == ENOBUFS) {
            LinkEvent lost;
            lost.kind = LinkEvent::Kind::lost;
            events.push_back(std::move(lost));
            continue;
        }
        // Normally EAGAIN: the queue is empty. Any other error also ends the round, with the
        // events collected so far.
        if (got <= 0) {
            return events;
        }
        std::span<const std::uint8_t> bytes(buffer_.data(), static_cast<std::size_t>(got));
        for (LinkEvent& event : parse_link_messages(bytes)) {
            events.push_back(std::move(event));
        }
        // Stage 0 ends with the link dump and sends the address request; stage 1 ends with the
        // address dump. From stage 2 on buffers are no longer searched for an end. If the address
        // request cannot be sent, the stage goes straight to 2 and only later address changes are
        // seen.
        if (dump_stage_ < 2 && ends_dump(bytes)) {
            ++dump_stage_;
            if (dump_stage_ == 1 && !request_dump(RTM_GETADDR)) {
                dump_stage_ = 2;
            }
        }
    }
}

}  // namespace mivo_ptp::detail
