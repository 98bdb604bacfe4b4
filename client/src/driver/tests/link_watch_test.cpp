// rtnetlink messages as the kernel writes them, read into events, and the
// tracker's decisions over sequences of events.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <optional>
#include <string>
#include <vector>

#include "driver/link_watch.hpp"

namespace mivo_ptp::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = LinkEvent::Kind;

// Copies the object's bytes as they lie in memory, which is what netlink uses: headers in host
// byte order. T must be a plain struct without pointers.
template <typename T>
void append(Bytes& out, const T& value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

// Rounds the buffer's total size up to a multiple of 4, so it gives the right padding only when
// the message or body starts at offset 0, as it does in the builders below.
void pad(Bytes& out) { out.resize(NLMSG_ALIGN(out.size()), 0); }

void attribute(Bytes& out, std::uint16_t type, const void* data, std::size_t size) {
    // The length covers the header and the data but not the padding. For "veth0" with its final
    // zero byte that is 4 + 6 = 10, while the attribute takes 12 bytes in the buffer.
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(size)), type};
    append(out, a);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + size);
    pad(out);
}

// The body goes in already padded, so nlmsg_len counts the padding inside the body but none added
// after it.
Bytes message(std::uint16_t type, std::uint16_t flags, const Bytes& body) {
    Bytes out;
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    append(out, h);
    out.insert(out.end(), body.begin(), body.end());
    pad(out);
    return out;
}

// nl_flags belongs to the netlink header and `flags` to the interface. NLM_F_MULTI in the former
// marks a part of a dump, which the parser reports as an initial event.
Bytes link(std::uint16_t type, int index, const char* name, unsigned flags, std::uint16_t nl_flags = 0) {
    Bytes body;
    ifinfomsg info{};
    info.ifi_index = index;
    info.ifi_flags = flags;
    append(body, info);
    attribute(body, IFLA_IFNAME, name, std::strlen(name) + 1);
    return message(type, nl_flags, body);
}

Bytes address(std::uint16_t type, int index, const char* label, const char* ip) {
    Bytes body;
    ifaddrmsg info{};
    info.ifa_family = AF_INET;
    info.ifa_index = static_cast<std::uint32_t>(index);
    append(body, info);
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    attribute(body, IFA_LOCAL, &a, 4);
    attribute(body, IFA_LABEL, label, std::strlen(label) + 1);
    return message(type, 0, body);
}

// Both flags are needed for a link to count as up: the parse test below expects up to be false for
// a link that has IFF_UP alone.
constexpr unsigned UP = IFF_UP | IFF_RUNNING;

TEST(ParseLinkMessages, ReadsLinksAndAddressesAndSkipsTheRest) {
    Bytes bytes = link(RTM_NEWLINK, 4, "veth0", UP, NLM_F_MULTI);
    for (const Bytes& m : {link(RTM_DELLINK, 5, "veth1", 0), address(RTM_NEWADDR, 4, "veth0", "10.1.2.3"),
                           message(NLMSG_DONE, NLM_F_MULTI, Bytes(4, 0)),
                           address(RTM_DELADDR, 4, "veth0", "10.1.2.3"), link(RTM_NEWLINK, 6, "x", IFF_UP)}) {
        bytes.insert(bytes.end(), m.begin(), m.end());
    }
    // Six messages give five events, since NLMSG_DONE yields none. The messages after it must
    // still be read.
    std::vector<LinkEvent> want = {
        {Kind::link, true, 4, "veth0", true, ""},
        {Kind::link_deleted, false, 5, "veth1", false, ""},
        {Kind::address_added, false, 4, "veth0", false, "10.1.2.3"},
        {Kind::address_removed, false, 4, "veth0", false, "10.1.2.3"},
        {Kind::link, false, 6, "x", false, ""},
    };
    EXPECT_EQ(parse_link_messages(bytes), want);
    EXPECT_TRUE(ends_dump(bytes));
}

TEST(ParseLinkMessages, StopsAtATruncatedMessage) {
    Bytes bytes = link(RTM_NEWLINK, 4, "veth0", UP);
    // The message is 44 bytes long: 16 of netlink header, 16 of ifinfomsg and 12 for the name. Cut
    // to 36, it still claims 44 in nlmsg_len, so the parser must drop it rather than read past the
    // end.
    Bytes cut(bytes.begin(), bytes.end() - 8);
    EXPECT_TRUE(parse_link_messages(cut).empty());
    EXPECT_FALSE(ends_dump(bytes));
}

// Takes `initial` last, unlike the struct, so that the cases can leave it out for events that
// follow the dump.
LinkEvent ev(Kind kind, int index, std::string name, bool up = true, std::string address = "",
             bool initial = false) {
    return LinkEvent{kind, initial, index, std::move(name), up, std::move(address)};
}

TEST(LinkTracker, RestartsWhenTheHelpersSocketsCanNoLongerWork) {
    struct Case {
        const char* name;
        std::vector<std::string> interfaces;
        std::vector<LinkEvent> events;
        /// The reason after the last event; empty: no restart.
        std::string want;
    };
    const LinkEvent eth_up_initial = ev(Kind::link, 2, "eth0", true, "", true);
    const LinkEvent eth_down = ev(Kind::link, 2, "eth0", false);
    const LinkEvent eth_up = ev(Kind::link, 2, "eth0", true);
    const Case cases[] = {
        {"the initial dump", {"eth0"}, {eth_up_initial}, ""},
        {"link goes down", {"eth0"}, {eth_up_initial, eth_down}, ""},
        {"link comes back up", {"eth0"}, {eth_up_initial, eth_down, eth_up}, "interface eth0 came up"},
        {"still up: another flag changed", {"eth0"}, {eth_up_initial, eth_up}, ""},
        {"another interface comes up", {"eth0"}, {ev(Kind::link, 3, "eth1", false), ev(Kind::link, 3, "eth1")}, ""},
        {"every interface matters without -i", {}, {ev(Kind::link, 3, "eth1", false), ev(Kind::link, 3, "eth1")},
         "interface eth1 came up"},
        {"but not loopback", {}, {ev(Kind::link, 1, "lo", false), ev(Kind::link, 1, "lo")}, ""},
        {"deleted", {"eth0"}, {eth_up_initial, ev(Kind::link_deleted, 2, "eth0", false)}, "interface eth0 deleted"},
        {"created again under a new index", {"eth0"},
         {eth_up_initial, ev(Kind::link_deleted, 2, "eth0", false), ev(Kind::link, 7, "eth0", false),
          ev(Kind::link, 7, "eth0")},
         "interface eth0 came up"},
        {"appears already up", {"eth0"}, {ev(Kind::link, 9, "eth0")}, "interface eth0 appeared"},
        {"address added", {"eth0"}, {eth_up_initial, ev(Kind::address_added, 2, "eth0", false, "10.0.0.2")},
         "address 10.0.0.2 added on eth0"},
        {"address removed", {"eth0"},
         {eth_up_initial, ev(Kind::address_added, 2, "eth0", false, "10.0.0.2", true),
          ev(Kind::address_removed, 2, "eth0", false, "10.0.0.2")},
         "address 10.0.0.2 removed from eth0"},
        {"interface named by its address comes up", {"10.0.0.2"},
         {ev(Kind::link, 4, "v0", false, "", true), ev(Kind::address_added, 4, "v0", false, "10.0.0.2", true),
          ev(Kind::link, 4, "v0")},
         "interface v0 came up"},
        {"the named address appears", {"10.0.0.2"}, {ev(Kind::address_added, 4, "v0", false, "10.0.0.2")},
         "address 10.0.0.2 added on v0"},
        {"events were lost", {"eth0"}, {ev(Kind::lost, 0, "")},
         "interface changes were lost (netlink overflow)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tracker for each case, because it remembers the links and addresses it has seen.
        LinkTracker tracker(c.interfaces);
        std::optional<std::string> last;
        // Each event overwrites the result, so only the answer to the last one is compared. In the
        // case of the interface created again, the reason given for the deletion is passed over
        // this way.
        for (const LinkEvent& e : c.events) last = tracker.on_event(e);
        EXPECT_EQ(last.value_or(""), c.want);
    }
}

TEST(LinkWatch, OpensWithoutPrivilegeAndReadsTheCurrentLinks) {
    std::expected<LinkWatch, std::string> watch = LinkWatch::open();
    ASSERT_TRUE(watch.has_value()) << watch.error();
    std::vector<LinkEvent> events;
    // An empty result means that nothing has arrived yet, so it tries again for up to 100 x 10 ms,
    // about a second.
    for (int i = 0; i < 100 && events.empty(); ++i) {
        events = watch->read();
        if (events.empty()) usleep(10'000);
    }
    ASSERT_FALSE(events.empty());
    // The first events must come from the dump of existing links, which is marked initial so that
    // a tracker doesn't take links that were already up for new ones.
    EXPECT_TRUE(events.front().initial);
    EXPECT_EQ(events.front().kind, Kind::link);
}

}  // namespace
}  // namespace mivo_ptp::detail
