// Watching the interfaces through rtnetlink (NETLINK_ROUTE, groups
// RTMGRP_LINK and RTMGRP_IPV4_IFADDR; reading them needs no privilege). The
// helper binds its sockets and joins the PTP group per interface once, at
// startup: an interface deleted and created again, a link that comes back
// up, or a new address leaves it with sockets that hear nothing. The watch
// turns the kernel's messages into LinkEvents; LinkTracker decides which of
// them call for a new helper.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "mivo_ptp/owned_fd.hpp"

namespace mivo_ptp::detail {

struct LinkEvent {
    enum class Kind : std::uint8_t {
        link,             // RTM_NEWLINK: the link exists, with its state
        link_deleted,     // RTM_DELLINK
        address_added,    // RTM_NEWADDR (IPv4)
        address_removed,  // RTM_DELADDR (IPv4)
        lost,             // the socket overflowed: events were dropped
    };
    Kind kind = Kind::link;
    /// Part of the state read when the watch opened, not a change.
    bool initial = false;
    int index = 0;
    /// IFLA_IFNAME, or the address's label (IFA_LABEL).
    std::string name;
    /// IFF_UP and IFF_RUNNING.
    bool up = false;
    /// Dotted IPv4 (IFA_LOCAL, else IFA_ADDRESS).
    std::string address;
    friend bool operator==(const LinkEvent&, const LinkEvent&) = default;
};

/// The events in a buffer of netlink messages; other messages (errors,
/// NLMSG_DONE, other families) give none. Dump replies (NLM_F_MULTI) are
/// marked initial.
std::vector<LinkEvent> parse_link_messages(std::span<const std::uint8_t> bytes);

/// Whether a buffer ends a dump (holds NLMSG_DONE or NLMSG_ERROR).
bool ends_dump(std::span<const std::uint8_t> bytes);

/// Decides, event by event, whether the helper's sockets can still work.
class LinkTracker {
public:
    /// The interfaces the helper was told (names or IPv4 addresses); empty:
    /// every interface matters.
    explicit LinkTracker(std::vector<std::string> interfaces);

    /// Why the helper needs to start again after this event, or nullopt.
    std::optional<std::string> on_event(const LinkEvent& event);

private:
    struct Link {
        std::string name;
        bool up = false;
        std::set<std::string> addresses;
    };
    bool relevant(const std::string& name, const std::string& address) const;
    bool relevant(const Link& link) const;
    std::optional<std::string> on_link(const LinkEvent& event);
    std::optional<std::string> on_address(const LinkEvent& event);

    std::vector<std::string> interfaces_;
    std::map<int, Link> links_;
};

/// The rtnetlink socket: non-blocking, subscribed to link and IPv4 address
/// changes, and dumping the current links and then addresses once.
class LinkWatch {
public:
    static std::expected<LinkWatch, std::string> open();

    int fd() const noexcept { return fd_.get(); }

    /// Every message waiting, as events; never blocks.
    std::vector<LinkEvent> read();

private:
    explicit LinkWatch(OwnedFd fd) : fd_(std::move(fd)), buffer_(RECEIVE_BUFFER) {}
    bool request_dump(std::uint16_t type);

    static constexpr std::size_t RECEIVE_BUFFER = 32 * 1024;

    OwnedFd fd_;
    std::vector<std::uint8_t> buffer_;
    /// 0: links being dumped, 1: addresses, 2: done.
    int dump_stage_ = 0;
    std::uint32_t sequence_ = 1;
};

}  // namespace mivo_ptp::detail
