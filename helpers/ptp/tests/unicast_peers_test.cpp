// The table of heard senders and the routes of outgoing messages: unicast
// only to a sender heard on that interface within the last minute, the
// least recently heard entry replaced when the table is full, the
// peer-delay messages to their group with TTL 1.
#include <gtest/gtest.h>

#include <optional>

#include "send_route.hpp"
#include "unicast_peers.hpp"

namespace mivo_ptp_helper {
namespace {

constexpr std::uint64_t SECOND = 1'000'000'000;

net::Ipv4Addr host(std::uint8_t last) { return net::Ipv4Addr{{10, 0, 0, last}}; }

TEST(UnicastPeers, PermitsASenderForOneMinuteAfterItWasLastHeard) {
    struct Case {
        const char* name;
        std::uint64_t asked_at;
        bool want;
    };
    const std::uint64_t heard_at = 1000 * SECOND;
    // The limit is inclusive: an age of exactly 60 s still passes and one nanosecond more does
    // not. In the last row the question is asked before the hearing, where a plain unsigned
    // subtraction would wrap to a huge age and refuse.
    const Case cases[] = {
        {"at once", heard_at, true},
        {"60 s later", heard_at + 60 * SECOND, true},
        {"one nanosecond past the minute", heard_at + 60 * SECOND + 1, false},
        {"an hour later", heard_at + 3600 * SECOND, false},
        {"before the hearing's stamp", heard_at - 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnicastPeers peers;
        peers.heard(host(2), heard_at);
        EXPECT_EQ(peers.permits(host(2), c.asked_at), c.want);
        EXPECT_FALSE(peers.permits(host(3), c.asked_at));
    }
}

TEST(UnicastPeers, HearingAgainRenewsAndAnEarlierStampDoesNotShortenIt) {
    UnicastPeers peers;
    peers.heard(host(2), 10 * SECOND);
    peers.heard(host(2), 50 * SECOND);
    // The entry keeps its latest time, 50 s: at 110 s it is exactly 60 s old and at 111 s too old.
    // Had 20 s replaced it, the age at 110 s would be 90 s.
    peers.heard(host(2), 20 * SECOND);
    EXPECT_EQ(peers.size(), 1u);
    EXPECT_TRUE(peers.permits(host(2), 110 * SECOND));
    EXPECT_FALSE(peers.permits(host(2), 111 * SECOND));
}

TEST(UnicastPeers, KeepsNoUnspecifiedSender) {
    UnicastPeers peers;
    peers.heard(net::imp::UNSPECIFIED_ADDR, SECOND);
    EXPECT_EQ(peers.size(), 0u);
    EXPECT_FALSE(peers.permits(net::imp::UNSPECIFIED_ADDR, SECOND));
}

TEST(UnicastPeers, AFullTableReplacesTheLeastRecentlyHeard) {
    UnicastPeers peers;
    // Senders 1..64, heard in that order; then sender 1 again, so sender 2
    // is the least recently heard.
    for (std::uint8_t i = 1; i <= UNICAST_PEERS_PER_INTERFACE; ++i) {
        peers.heard(host(i), i * SECOND);
    }
    peers.heard(host(1), 100 * SECOND);
    EXPECT_EQ(peers.size(), UNICAST_PEERS_PER_INTERFACE);
    // The table now holds sender 1 at 100 s and the others at 2 to 64 s, so the new one takes the
    // slot of sender 2.
    peers.heard(host(200), 101 * SECOND);
    EXPECT_EQ(peers.size(), UNICAST_PEERS_PER_INTERFACE);
    EXPECT_FALSE(peers.permits(host(2), 101 * SECOND));
    for (int i : {1, 3, 64, 200}) {
        SCOPED_TRACE(i);
        // Asked at 62 s, not 101 s, because sender 3 was heard at 3 s and is then still within its
        // minute; a hearing stamped later than the question is permitted too.
        EXPECT_TRUE(peers.permits(host(static_cast<std::uint8_t>(i)), 62 * SECOND));
    }
    // A flood of new senders pushes out the old ones but never grows the table.
    for (std::uint8_t i = 201; i < 255; ++i) {
        peers.heard(host(i), 102 * SECOND);
    }
    EXPECT_EQ(peers.size(), UNICAST_PEERS_PER_INTERFACE);
    // The 54 newcomers push out the oldest 54 of the 62 entries from 3 s to 64 s, so sender 1,
    // heard at 100 s, stays.
    EXPECT_TRUE(peers.permits(host(1), 102 * SECOND));
}

// A frame of the main process with the given type and destination.
StdinFrame frame(FrameType type, std::uint8_t position, std::optional<net::Ipv4Addr> destination = std::nullopt) {
    // The message is left empty, since route() gets the message type as an argument of its own.
    return StdinFrame{type, 0, position, 0, {}, destination};
}

TEST(SendRoutes, ChoosesTheGroupThePortAndTheTtlOfEachMessage) {
    using T = parse::PtpMessageType;
    struct Case {
        const char* name;
        RouteOptions options;
        StdinFrame frame;
        T type;
        std::optional<net::imp::Destination> want;
    };
    const net::imp::Destination group_event{net::PTP_MULTICAST_ADDR, 319};
    const net::imp::Destination group_general{net::PTP_MULTICAST_ADDR, 320};
    // RouteOptions is {unicast, peer delay}. The port follows the frame type, 319 for event and
    // 320 for general, and not the message type: a PDELAY_REQ in a GENERAL_TO frame goes to 320. A
    // frame with a destination is not turned to the peer-delay group, and without a matching heard
    // sender it gets no route at all.
    const Case cases[] = {
        {"default SYNC", {}, frame(FrameType::EVENT, 0), T::SYNC, group_event},
        {"default PDELAY_REQ keeps the group", {}, frame(FrameType::EVENT, 0), T::PDELAY_REQ, group_event},
        {"default FOLLOW_UP on general", {}, frame(FrameType::GENERAL, 0), T::FOLLOW_UP, group_general},
        {"peer delay: PDELAY_REQ", {false, true}, frame(FrameType::EVENT, 0), T::PDELAY_REQ,
         net::imp::Destination{net::PTP_PDELAY_MULTICAST_ADDR, 319, 1}},
        {"peer delay: PDELAY_RESP", {false, true}, frame(FrameType::EVENT, 0), T::PDELAY_RESP,
         net::imp::Destination{net::PTP_PDELAY_MULTICAST_ADDR, 319, 1}},
        {"peer delay: PDELAY_RESP_FOLLOW_UP", {false, true}, frame(FrameType::GENERAL, 0), T::PDELAY_RESP_FOLLOW_UP,
         net::imp::Destination{net::PTP_PDELAY_MULTICAST_ADDR, 320, 1}},
        {"peer delay: DELAY_REQ keeps the group", {false, true}, frame(FrameType::EVENT, 0), T::DELAY_REQ,
         group_event},
        {"unicast to a heard sender", {true, false}, frame(FrameType::EVENT_TO, 1, host(2)), T::DELAY_REQ,
         net::imp::Destination{host(2), 319}},
        {"unicast PDELAY_REQ keeps its destination", {true, true}, frame(FrameType::GENERAL_TO, 1, host(2)),
         T::PDELAY_REQ, net::imp::Destination{host(2), 320}},
        {"unicast to a sender heard elsewhere", {true, false}, frame(FrameType::EVENT_TO, 0, host(2)), T::DELAY_REQ,
         std::nullopt},
        {"unicast to a sender never heard", {true, false}, frame(FrameType::EVENT_TO, 1, host(3)), T::DELAY_REQ,
         std::nullopt},
        {"unicast to a group", {true, false}, frame(FrameType::EVENT_TO, 1, net::PTP_MULTICAST_ADDR), T::DELAY_REQ,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendRoutes routes(c.options, 2);
        // The sender is heard on interface 1 alone, one second before the routing, so position 0
        // has no entry for it and expiry plays no part.
        routes.heard(1, host(2), 5 * SECOND);
        std::optional<net::imp::Destination> got = routes.route(c.frame, c.type, 6 * SECOND);
        // This has to be an ASSERT: c.want is dereferenced below on the strength of `got` alone.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->address, c.want->address);
            EXPECT_EQ(got->port, c.want->port);
            EXPECT_EQ(got->ttl, c.want->ttl);
        }
    }
}

TEST(SendRoutes, RemembersNothingWithoutUnicast) {
    // With zero interfaces, index 0 is already out of range, so heard() has to return before it
    // looks up a table.
    SendRoutes routes({false, true}, 0);
    routes.heard(0, host(2), SECOND);  // no table exists to fill
    EXPECT_FALSE(routes.unicast());
}

TEST(UnicastDestination, TellsThisHostFromGroupsAndBroadcast) {
    struct Case {
        net::Ipv4Addr to;
        bool want;
    };
    const Case cases[] = {
        {{{10, 0, 0, 1}}, true},      {{{192, 168, 1, 255}}, true}, {{{224, 0, 1, 129}}, false},
        {{{224, 0, 0, 107}}, false},  {{{239, 255, 255, 255}}, false}, {{{240, 0, 0, 1}}, true},
        {{{255, 255, 255, 255}}, false}, {{{0, 0, 0, 0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", c.to));
        EXPECT_EQ(net::imp::is_unicast_destination(c.to), c.want);
    }
}

}  // namespace
}  // namespace mivo_ptp_helper
