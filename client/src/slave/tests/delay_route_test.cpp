// The hybrid fallback rule as tables of steps: which requests go unicast
// after answers in time, late answers, silences and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slave/delay_route.hpp"

namespace mivo_ptp::slave {
namespace {

constexpr Ipv4Address MASTER_IP{192, 0, 2, 1};
constexpr std::uint64_t INTERVAL = 1'000;

// 'u'/'m': a request routed at the step's time must go unicast/multicast;
// 'a': the last request is answered within its interval; 'l': answered
// late; 'r': refused by the helper; 'c': the master changes (address
// learned again); '-': nothing (only time passes).
std::string run(const std::string& steps) {
    DelayRoute route(true);
    route.on_master_sync(PacketSender{MASTER_IP, false});
    std::string got;
    std::uint16_t seq = 0;
    std::uint64_t now = 10'000;
    for (char step : steps) {
        now += INTERVAL + 1;  // each step is past the previous request's deadline
        switch (step) {
            case 'u':
            case 'm':
                got += route.route(++seq, now, INTERVAL) ? 'u' : 'm';
                break;
            case 'a':
                route.on_answer(seq, now - INTERVAL);
                got += 'a';
                break;
            case 'l':
                route.on_answer(seq, now + INTERVAL);
                got += 'l';
                break;
            case 'r':
                route.on_refused(seq);
                got += 'r';
                break;
            case 'c':
                route.reset();
                route.on_master_sync(PacketSender{MASTER_IP, false});
                got += 'c';
                break;
            default:
                got += step;
        }
    }
    return got;
}

TEST(DelayRoute, FallsBackAfterThreeMissesInARow) {
    struct Case {
        const char* name;
        std::string steps;  // also the outcome expected
    };
    const Case cases[] = {
        {"answered requests stay unicast", "uauauaua"},
        {"three silent requests: the fourth goes to the group", "uuumm"},
        {"an answer in time resets the count", "uuauuauuum"},
        {"late answers count as misses", "ulululm"},
        {"refusals count at once", "urururm"},
        {"a refusal between silences", "uurum"},
        {"a master change starts unicast again", "uuumcuaua"},
        {"fallen back stays back without a master change", "uuummmm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.steps), c.steps);
    }
}

TEST(DelayRoute, StaysMulticastWithoutAnAddressOrOutsideHybridMode) {
    DelayRoute e2e(false);
    e2e.on_master_sync(PacketSender{MASTER_IP, false});
    EXPECT_FALSE(e2e.route(1, 0, INTERVAL));
    DelayRoute hybrid(true);
    EXPECT_FALSE(hybrid.route(1, 0, INTERVAL));  // no SYNC with a sender yet
    hybrid.on_master_sync(std::nullopt);
    EXPECT_FALSE(hybrid.route(2, 0, INTERVAL));
    hybrid.on_master_sync(PacketSender{MASTER_IP, false});
    EXPECT_EQ(hybrid.route(3, 0, INTERVAL), MASTER_IP);
    EXPECT_EQ(hybrid.master_address(), MASTER_IP);
}

TEST(DelayRoute, AMissIsTheRequestsOwnIntervalNotTheNextRequest) {
    DelayRoute route(true);
    route.on_master_sync(PacketSender{MASTER_IP, false});
    // Requests closer than their interval: none has missed yet when the
    // next is routed.
    for (std::uint16_t seq = 1; seq <= 5; ++seq) {
        SCOPED_TRACE(seq);
        EXPECT_TRUE(route.route(seq, 100 * seq, INTERVAL));
    }
    EXPECT_FALSE(route.fell_back());
    // All five are past their deadline now.
    EXPECT_FALSE(route.route(6, 100 * 5 + INTERVAL + 1, INTERVAL));
    EXPECT_TRUE(route.fell_back());
}

TEST(DelayRoute, AnAnswerToAnUnknownRequestChangesNothing) {
    DelayRoute route(true);
    route.on_master_sync(PacketSender{MASTER_IP, false});
    ASSERT_TRUE(route.route(1, 0, INTERVAL));
    route.on_refused(7);
    route.on_answer(8, 1);
    ASSERT_TRUE(route.route(2, 1, INTERVAL));
    route.on_refused(1);
    route.on_refused(2);
    EXPECT_TRUE(route.route(3, 2, INTERVAL));  // two misses only
}

}  // namespace
}  // namespace mivo_ptp::slave
