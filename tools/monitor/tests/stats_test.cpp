/*
 * Checks the figures computed over a set of delay samples and the tally of received messages by
 * type. One table drives summarize() through samples whose results can be worked out by hand,
 * compared field by field, while separate tests take the empty set and MessageCounts. Order
 * statistics are compared exactly; only the standard deviation gets a floating-point tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "stats.hpp"

namespace mivo_ptp_monitor::stats {
namespace {

std::vector<double> one_to(int n) {
    std::vector<double> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), 1.0);
    return v;
}

struct StatsCase {
    const char* name;
    std::vector<double> samples;
    DelayStats want;
};

TEST(Summarize, GivesMinMedianP99MaxAndSampleStddev) {
    // The wanted p99 is one of the samples, not an interpolation: its rank is 0.99 n rounded up,
    // so 101 samples give 99.99 and thus the 100th. With an even count the median is the mean of
    // the two middle samples, 4 and 5 giving 4.5 among the eight.
    const StatsCase cases[] = {
        {"one sample: no spread", {42}, {1, 42, 42, 42, 42, std::nullopt}},
        // mean 5, squared deviations 32, n - 1 = 7.
        {"eight unsorted samples", {9, 2, 5, 4, 4, 7, 4, 5},
         {8, 2, 4.5, 9, 9, std::sqrt(32.0 / 7)}},
        // Sample variance of 1..n is n (n + 1) / 12.
        {"1 to 100: p99 is the 99th", one_to(100),
         {100, 1, 50.5, 99, 100, std::sqrt(100 * 101 / 12.0)}},
        {"1 to 101: p99 is the 100th", one_to(101),
         {101, 1, 51, 100, 101, std::sqrt(101 * 102 / 12.0)}},
        {"1 to 200: p99 is the 198th", one_to(200),
         {200, 1, 100.5, 198, 200, std::sqrt(200 * 201 / 12.0)}},
        {"two samples", {10, 20}, {2, 10, 15, 20, 20, std::sqrt(50.0)}},
    };
    for (const StatsCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<DelayStats> got = summarize(c.samples);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->count, c.want.count);
        EXPECT_EQ(got->min, c.want.min);
        EXPECT_EQ(got->median, c.want.median);
        EXPECT_EQ(got->p99, c.want.p99);
        EXPECT_EQ(got->max, c.want.max);
        // Ends the test on a mismatch, because the comparison below dereferences both optionals.
        ASSERT_EQ(got->stddev.has_value(), c.want.stddev.has_value());
        if (c.want.stddev) {
            EXPECT_DOUBLE_EQ(*got->stddev, *c.want.stddev);
        }
    }
}

TEST(Summarize, HasNothingToSayWithoutSamples) {
    EXPECT_FALSE(summarize({}).has_value());
}

TEST(MessageCounts, CountsByTypeAndTotals) {
    MessageCounts counts;
    for (std::uint8_t type : std::vector<std::uint8_t>{0, 0, 8, 11, 9, 0}) {
        counts.count_message(type);
    }
    EXPECT_EQ(counts.by_type[0], 3u);
    EXPECT_EQ(counts.by_type[8], 1u);
    EXPECT_EQ(counts.by_type[9], 1u);
    EXPECT_EQ(counts.by_type[11], 1u);
    EXPECT_EQ(counts.total_messages(), 6u);
}

}  // namespace
}  // namespace mivo_ptp_monitor::stats
