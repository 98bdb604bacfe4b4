// rtnetlink messages read into LinkEvents. The messages are the kernel's
// native-endian structs; each one is copied out with memcpy after its
// length has been checked, never cast in place.
#include <arpa/inet.h>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include "driver/link_watch.hpp"

namespace mivo_ptp::detail {
namespace {

// The position is checked first so that the subtraction cannot wrap. With 20 bytes and a position
// of 16, 4 bytes remain and a 16-byte struct is refused; `out` is then left as it was.
template <typename T>
bool copy_out(std::span<const std::uint8_t> bytes, std::size_t at, T& out) {
    if (at > bytes.size() || bytes.size() - at < sizeof(T)) {
        return false;
    }
    std::memcpy(&out, bytes.data() + at, sizeof(T));
    return true;
}

// Calls `take(type, payload)` for each attribute after a header of
// `header_size` bytes.
template <typename Take>
void for_each_attribute(std::span<const std::uint8_t> message, std::size_t header_size,
                        Take take) {
    // Attribute positions count from the start of the netlink message, so the 16-byte nlmsghdr is
    // included: a 16-byte ifinfomsg puts the first attribute at 32.
    std::size_t at = NLMSG_LENGTH(header_size);
    rtattr attribute{};
    // rta_len counts the attribute's own 4-byte header. A smaller value would make the payload
    // length below wrap, and a length of 0 would never advance. The walk ends at the first
    // attribute that does not fit; earlier ones have already been handed on.
    while (copy_out(message, at, attribute) && attribute.rta_len >= sizeof(rtattr) &&
           at + attribute.rta_len <= message.size()) {
        take(attribute.rta_type,
             message.subspan(at + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0)));
        // Attributes start on 4-byte boundaries: an rta_len of 9 has 5 bytes of payload and moves
        // the position by 12.
        at += RTA_ALIGN(attribute.rta_len);
    }
}

std::string text_attribute(std::span<const std::uint8_t> payload) {
    std::string text(payload.begin(), payload.end());
    // Cuts the text at its first NUL, since the payload normally includes the terminator. c_str()
    // adds one of its own, so a payload without any is kept whole.
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::string ipv4_text(std::span<const std::uint8_t> payload) {
    char text[INET_ADDRSTRLEN] = {};
    // inet_ntop reads four bytes whatever the payload's size, so the size is checked first. An
    // empty result stands for no usable address.
    if (payload.size() != 4 || inet_ntop(AF_INET, payload.data(), text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

std::optional<LinkEvent> link_event(std::span<const std::uint8_t> message, std::uint16_t type) {
    ifinfomsg info{};
    if (!copy_out(message, NLMSG_HDRLEN, info)) {
        return std::nullopt;
    }
    LinkEvent event;
    event.kind = type == RTM_DELLINK ? LinkEvent::Kind::link_deleted : LinkEvent::Kind::link;
    event.index = info.ifi_index;
    // IFF_UP alone is the administrative setting; a link without a carrier has it too, so
    // IFF_RUNNING is required as well.
    event.up = (info.ifi_flags & IFF_UP) != 0 && (info.ifi_flags & IFF_RUNNING) != 0;
    for_each_attribute(message, sizeof(ifinfomsg), [&](std::uint16_t t, auto payload) {
        if (t == IFLA_IFNAME) event.name = text_attribute(payload);
    });
    return event;
}

std::optional<LinkEvent> address_event(std::span<const std::uint8_t> message, std::uint16_t type) {
    ifaddrmsg info{};
    // Addresses of other families, such as IPv6, end here and give no event.
    if (!copy_out(message, NLMSG_HDRLEN, info) || info.ifa_family != AF_INET) {
        return std::nullopt;
    }
    LinkEvent event;
    event.kind = type == RTM_DELADDR ? LinkEvent::Kind::address_removed
                                     : LinkEvent::Kind::address_added;
    event.index = static_cast<int>(info.ifa_index);
    std::string local;
    for_each_attribute(message, sizeof(ifaddrmsg), [&](std::uint16_t t, auto payload) {
        if (t == IFA_LABEL) event.name = text_attribute(payload);
        if (t == IFA_LOCAL) local = ipv4_text(payload);
        if (t == IFA_ADDRESS) event.address = ipv4_text(payload);
    });
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL the interface's
    // own. Choosing after the walk makes the order of the attributes irrelevant.
    if (!local.empty()) {
        event.address = local;
    }
    return event;
}

}  // namespace

std::vector<LinkEvent> parse_link_messages(std::span<const std::uint8_t> bytes) {
    std::vector<LinkEvent> events;
    std::size_t at = 0;
    nlmsghdr header{};
    // nlmsg_len includes the header, so a smaller value cannot be a message and ends the parsing.
    // A message cut off by the end of the buffer is dropped, while events found before it are
    // returned.
    while (copy_out(bytes, at, header) && header.nlmsg_len >= sizeof(nlmsghdr) &&
           at + header.nlmsg_len <= bytes.size()) {
        std::span<const std::uint8_t> message = bytes.subspan(at, header.nlmsg_len);
        std::optional<LinkEvent> event;
        if (header.nlmsg_type == RTM_NEWLINK || header.nlmsg_type == RTM_DELLINK) {
            event = link_event(message, header.nlmsg_type);
        } else if (header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR) {
            event = address_event(message, header.nlmsg_type);
        }
        if (event) {
            event->initial = (header.nlmsg_flags & NLM_F_MULTI) != 0;
            events.push_back(std::move(*event));
        }
        // The next header starts on a 4-byte boundary: a length of 33 advances by 36.
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return events;
}

bool ends_dump(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    nlmsghdr header{};
    // Only the type in the header matters here, so the message's body need not lie within the
    // buffer.
    while (copy_out(bytes, at, header) && header.nlmsg_len >= sizeof(nlmsghdr)) {
        // An error counts as an end too, because a refused dump sends no NLMSG_DONE and the next
        // stage would otherwise wait forever.
        if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
            return true;
        }
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return false;
}

}  // namespace mivo_ptp::detail
