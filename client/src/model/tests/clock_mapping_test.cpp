// The mapping's short path gives the exact path's reading, nanosecond for
// nanosecond: at the roundings' edges (gains at a half, bounds at a whole
// ns, where it must leave the reading to the exact path), at its reach's
// edges, and over a seeded sweep of plausible and implausible mappings.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "model/clock_mapping.hpp"

namespace mivo_ptp {
namespace {

// A mapping with every term non-zero, so that a term missing from either path shows in the
// comparison. Its 123,456,789 ns fraction is what the carry cases below are built on.
ClockMapping locked_mapping() {
    ClockMapping m;
    m.base_monotonic_ns = 50'000'000'000;
    m.base_time = {1'700'000'000, 123'456'789};
    m.frequency_ppb = 12.5;
    m.allowance_ns = 5'000;
    m.offset_bound_ns = 300;
    m.frequency_bound_ppb = 30;
    m.wander_ppb_per_s = 5;
    m.expected_offset_ns = 20;
    m.expected_frequency_ppb = 1.5;
    m.max_offset_ns = 4'000;
    return m;
}

// Maps one moment along both paths and demands equality, with no tolerance. The elapsed time may
// be negative: the cast wraps and the unsigned sum wraps back, so -700,000,000 from a base of 50 s
// lands on 49.3 s.
void expect_exact(const ClockMapping& m, std::int64_t elapsed) {
    std::uint64_t at = m.base_monotonic_ns + static_cast<std::uint64_t>(elapsed);
    ClockReading exact, reading;
    clock_mapping::map_time_exact(m, ClockState::locked, at, exact);
    map_time(m, ClockState::locked, at, reading);
    EXPECT_EQ(reading.time, exact.time);
    EXPECT_EQ(reading.bound_ns, exact.bound_ns);
    EXPECT_EQ(reading.max_error_ns, exact.max_error_ns);
    EXPECT_EQ(reading.expected_error_ns, exact.expected_error_ns);
    EXPECT_EQ(reading.state, ClockState::locked);
}

TEST(ClockMapping, GivesTheExactReadingAtTheRoundingsEdges) {
    struct Case {
        const char* name;
        double ppb;
        std::int64_t elapsed;
        double allowance;
    };
    // Gains follow from ppb times seconds: 0.5 ppb over 1 s is exactly half a ns, and 1 ns more or
    // less of elapsed time falls on either side of it. The carry cases complete a second:
    // 123,456,789 + 876,543,211 is exactly 1,000,000,000 before the gain is added. The reach cases
    // stand on 2^32 - 1 ns, about 4.3 s, and well past it; 2e7 ppb is 2 %.
    const std::vector<Case> cases = {
        {"a gain of exactly +0.5 ns", 0.5, 1'000'000'000, 5'000},
        {"a gain of exactly -0.5 ns", -0.5, 1'000'000'000, 5'000},
        {"a gain of -12345.5 ns", -12'345.5, 1'000'000'000, 5'000},
        {"a gain just below a half", 0.5, 999'999'999, 5'000},
        {"a gain just above a half", 0.5, 1'000'000'001, 5'000},
        {"a bound of whole ns at the base", 0, 0, 5'000},
        {"a bound of 0 at the base", 0, 0, 0},
        {"a bound of a fraction of a ns", 0, 0, 0.25},
        {"a bound a hair above a whole ns", 0, 0, 5'000.000001},
        {"a bound a hair below a whole ns", 0, 0, 4'999.999999},
        {"before the base", 12.5, -700'000'000, 5'000},
        {"a second carried", 12.5, 876'543'211, 5'000},
        {"three seconds carried", 12.5, 3'876'543'211, 5'000},
        {"at the short path's reach", 1e7, (std::int64_t{1} << 32) - 1, 5'000},
        {"beyond the short path's reach", 1e7, std::int64_t{1} << 40, 5'000},
        {"a rate beyond 1 %", 2e7, 1'000'000, 5'000},
        {"an hour after the base", -99'999.999, 3'600'000'000'123, 5'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockMapping m = locked_mapping();
        m.frequency_ppb = c.ppb;
        m.allowance_ns = c.allowance;
        // Clears the other offset terms for the tiny allowances, which would otherwise disappear
        // in the 300 ns offset bound and never bring the total near 0.
        if (c.allowance < 1) {
            m.offset_bound_ns = m.expected_offset_ns = m.max_offset_ns = 0;
        }
        expect_exact(m, c.elapsed);
    }
}

// The index picks the kind of rate by i % 3 and the kind of elapsed time by i % 4, so every
// pairing recurs each 12 cases. Elapsed times run from -1 s to 3 s, up to 2^40 ns (about 18
// minutes) either side of the base, in whole microseconds below 2 s, and below 1 ms. The fixed
// seed makes a failing case number reproducible.
TEST(ClockMapping, GivesTheExactReadingForMappingsOfEveryKind) {
    std::mt19937_64 random(25);
    auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    auto below = [&](std::uint64_t n) { return static_cast<std::int64_t>(random() % n); };
    for (int i = 0; i < 200'000; ++i) {
        ClockMapping m;
        // The shift keeps the base below 2^63, so adding the largest elapsed time cannot overflow
        // the unsigned 64-bit sum.
        m.base_monotonic_ns = random() >> 1;
        // Shifting by 16 leaves 48 bits, the width of the seconds field in a PTP timestamp.
        m.base_time = {static_cast<std::int64_t>(random() >> 16), static_cast<std::uint32_t>(below(1'000'000'000))};
        // Rates at random, and halves of a ppb, whose gains fall on halves.
        m.frequency_ppb = i % 3 == 0 ? uniform(-1e7, 1e7) : i % 3 == 1 ? uniform(-1e5, 1e5)
                                                                       : static_cast<double>(below(200'001) - 100'000) / 2;
        m.allowance_ns = i % 2 == 0 ? static_cast<double>(below(100'000)) : uniform(0, 1e6);
        m.offset_bound_ns = uniform(0, 1e4);
        m.frequency_bound_ppb = uniform(0, 1e4);
        m.wander_ppb_per_s = uniform(0, 100);
        m.expected_offset_ns = uniform(0, 1e4);
        m.expected_frequency_ppb = uniform(0, 1e3);
        m.max_offset_ns = random() % 2 == 0 ? uniform(0, 1e5) : 0;
        // Within a SYNC interval, within the reach, whole microseconds, beyond.
        std::int64_t elapsed = i % 4 == 0   ? below(4'000'000'000) - 1'000'000'000
                               : i % 4 == 1 ? below(std::uint64_t{1} << 41) - (std::int64_t{1} << 40)
                               : i % 4 == 2 ? below(2'000'000) * 1'000
                                            : below(1'000'000);
        SCOPED_TRACE(testing::Message() << "case " << i << ": " << m.frequency_ppb << " ppb, " << elapsed << " ns");
        expect_exact(m, elapsed);
        // Stops at the first mismatch; a systematic error would otherwise print up to 200,000
        // reports.
        if (HasFailure()) {
            return;
        }
    }
}

}  // namespace
}  // namespace mivo_ptp
