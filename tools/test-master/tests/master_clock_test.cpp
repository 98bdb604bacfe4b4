// The master's time against hand-computed values: rate in both directions,
// before the start, the step's moment exactly, and spans where a 64-bit
// product of ns and ppm would overflow.
#include <gtest/gtest.h>

#include "master_clock.hpp"

namespace mivo_test_master {
namespace {

// Checks the conversion from realtime to master time, the stored rate and the split into a PTP
// timestamp, with expected values written out as sums so that each contribution stays visible. The
// conversion and timestamp tests run tables whose row names appear in a failure through
// SCOPED_TRACE. The monotonicity test instead walks nanosecond by nanosecond across the start.
constexpr std::int64_t S = 1'000'000'000;
constexpr std::int64_t START = 1'766'300'000 * S;  // a realtime of 2025

// The parameters are filled by position: start, base, ppm, the optional realtime of the step, and
// the step's size in ns.
struct Case {
    const char* name;
    MasterClockParameters parameters;
    std::int64_t realtime_ns;
    std::int64_t want;
};

TEST(MasterClock, RunsAtItsRateAndStepsOnce) {
    // The last row shows how the parts add up: 2 s at -50 ppm lose 100'000 ns, then the step takes
    // 1'000'000 ns more, itself not scaled by the rate. In the 64-bit span row, 9e18 ns times 50
    // is 4.5e20, far above the 9.2e18 an int64 holds, though the result itself still fits.
    const Case cases[] = {
        {"at the start: the base", {START, 5 * S, 50.0, {}, 0}, START, 5 * S},
        {"0 ppm: realtime shifted", {START, START, 0.0, {}, 0}, START + 7 * S + 3, START + 7 * S + 3},
        {"+50 ppm gains 50 µs a second", {START, START, 50.0, {}, 0}, START + S, START + S + 50'000},
        {"-50 ppm loses 500 µs in 10 s", {START, START, -50.0, {}, 0}, START + 10 * S, START + 10 * S - 500'000},
        {"before the start it runs backwards at the rate", {START, START, 50.0, {}, 0}, START - S,
         START - S - 50'000},
        {"fractional ppm: 0.001 ppm over 1000 s is 1 µs", {START, 0, 0.001, {}, 0}, START + 1000 * S,
         1000 * S + 1000},
        {"a day at +1000 ppm does not overflow", {START, START, 1000.0, {}, 0}, START + 86'400 * S,
         START + 86'400 * S + 86'400'000'000},
        {"the whole 64-bit realtime span at 50 ppm", {0, 0, 50.0, {}, 0}, 9'000'000'000 * S,
         9'000'000'000 * S + 450'000 * S},
        {"a step not yet due", {START, START, 0.0, START + 30 * S, 1'000'000}, START + 30 * S - 1,
         START + 30 * S - 1},
        {"a step at its moment", {START, START, 0.0, START + 30 * S, 1'000'000}, START + 30 * S,
         START + 30 * S + 1'000'000},
        {"a negative step with a rate", {START, START, -50.0, START + S, -1'000'000}, START + 2 * S,
         START + 2 * S - 100'000 - 1'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MasterClock(c.parameters).master_ns(c.realtime_ns), c.want);
    }
}

// One ppm is a million parts per trillion, so 50 ppm is 50'000'000. The second value is -1.5 ppt
// and must be rounded to -2; truncation would give -1.
TEST(MasterClock, KeepsTheRateAsPartsPerTrillion) {
    EXPECT_EQ(MasterClock({0, 0, 50.0, {}, 0}).rate_ppt(), 50'000'000);
    EXPECT_EQ(MasterClock({0, 0, -0.0000015, {}, 0}).rate_ppt(), -2);
}

// At -999.9 ppm each realtime nanosecond adds slightly less than one of master time, so
// neighbouring results may be equal, hence GE and not GT. The range straddles START because
// rounding of negative and positive elapsed times meets there.
TEST(MasterClock, IsMonotonicAcrossNanoseconds) {
    MasterClock clock({START, START, -999.9, {}, 0});
    std::int64_t last = clock.master_ns(START - 1000);
    for (std::int64_t t = START - 999; t <= START + 1000; ++t) {
        std::int64_t now = clock.master_ns(t);
        ASSERT_GE(now, last) << "at " << t - START;
        last = now;
    }
}

TEST(PtpTimestampFromNs, SplitsSecondsAndClampsNegatives) {
    struct TsCase {
        const char* name;
        std::int64_t ns;
        mivo_ptp::PtpTimestamp want;
    };
    const TsCase cases[] = {
        {"zero", 0, {0, 0}},
        {"just under a second", S - 1, {0, 999'999'999}},
        {"seconds and ns", 1'766'300'001 * S + 7, {1'766'300'001, 7}},
        {"negative is the epoch", -5, {0, 0}},
    };
    for (const TsCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_ptp_timestamp(c.ns), c.want);
    }
}

}  // namespace
}  // namespace mivo_test_master
