/*
 * Drives the warning limiter with made-up time points instead of sleeping, so the results do not
 * depend on how fast the test runs. Warnings go in through admit, and the counts of those held
 * back come out through lapsed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "warning_limit.hpp"

namespace mivo_ptp_monitor::warning_limit {
namespace {

using namespace std::chrono_literals;
using Clock = WarningLimit::Clock;

TEST(WarningLimit, ShowsFiveOfAKindASecondThenCountsTheRest) {
    WarningLimit limit;
    Clock::time_point t0 = Clock::now();
    int shown = 0;
    for (int i = 0; i < 1000; ++i) {
        // The last call is at 99.9 ms, so all 1000 fall into one window: 5 are shown and 995
        // counted. The changing number after the colon does not make a new kind.
        shown += limit.admit("Received invalid PTP message: " + std::to_string(i), t0 + i * 100us) ? 1 : 0;
    }
    // Another kind is not held back by the first.
    EXPECT_TRUE(limit.admit("Using the user-space receive time: x", t0 + 1ms));
    EXPECT_EQ(shown, 5);
    EXPECT_TRUE(limit.lapsed(t0 + 500ms).empty()) << "the window is not over";
    std::vector<std::string> lines = limit.lapsed(t0 + 1s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "995 more warnings \"Received invalid PTP message\" in 1.0 s");
    EXPECT_TRUE(limit.lapsed(t0 + 3s).empty()) << "each count once";
    EXPECT_TRUE(limit.admit("Received invalid PTP message: again", t0 + 3s));
}

TEST(WarningLimit, AKindThatGivesWayAndTheEndReportTheirCounts) {
    WarningLimit limit;
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 7; ++i) {
        limit.admit("first: x", t0);
    }
    for (std::size_t k = 0; k < WarningLimit::KINDS; ++k) {
        limit.admit("kind " + std::to_string(k) + ": x", t0 + 1ms);
    }
    // With the one call in the loop above, this kind reaches 7, so 2 are held back, as for
    // "first".
    for (int i = 0; i < 6; ++i) {
        limit.admit("kind 3: x", t0 + 2ms);
    }
    std::vector<std::string> lines = limit.lapsed(t0 + 10ms, true);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "2 more warnings \"first\" in 0.0 s");
    EXPECT_EQ(lines[1], "2 more warnings \"kind 3\" in 0.0 s");
}

}  // namespace
}  // namespace mivo_ptp_monitor::warning_limit
