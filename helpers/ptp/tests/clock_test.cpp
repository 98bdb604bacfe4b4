// Tests of the monotonic clock reading.
#include "clock.hpp"

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace mivo_ptp_helper::clock {
namespace {

// Seconds and nanoseconds are combined as seconds × 1,000,000,000 + nanoseconds, which must be
// computed in 64 bits. The last case lands exactly on the limit: 18,446,744,073 × 1,000,000,000 +
// 709,551,615 = 2^64 − 1, so one more nanosecond would wrap.
TEST(ClockFromTimespec, CountsNanosecondsInUnsigned64Bits) {
    struct Case {
        std::string name;
        timespec t;
        std::uint64_t want;
    };
    const Case cases[] = {
        {"zero", {0, 0}, 0},
        {"5 s and 7 ns", {5, 7}, 5'000'000'007u},
        {"nanoseconds only", {0, 999'999'999}, 999'999'999u},
        {"one second", {1, 0}, 1'000'000'000u},
        // About 584 years of uptime: past 32-bit arithmetic, short of 64-bit.
        {"largest whole second", {18'446'744'073, 709'551'615}, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(from_timespec(c.t), c.want);
    }
}

// Brackets the reading between two direct ones, converted to the same unit by from_timespec. Equal
// values pass, since neighbouring readings may coincide.
TEST(ClockTime, ReadsTheMonotonicClock) {
    timespec before{};
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &before), 0);
    std::uint64_t t = time();
    timespec after{};
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &after), 0);
    EXPECT_LE(from_timespec(before), t);
    EXPECT_LE(t, from_timespec(after));
}

TEST(ClockTime, NeverGoesBackwards) {
    std::uint64_t previous = time();
    ASSERT_NE(previous, 0u);
    for (int i = 0; i < 1000; ++i) {
        std::uint64_t now = time();
        // Equality is allowed here too; only a smaller value is a failure.
        ASSERT_GE(now, previous);
        previous = now;
    }
}

}  // namespace
}  // namespace mivo_ptp_helper::clock
