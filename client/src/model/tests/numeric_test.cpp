// The numerical module on values whose answers are known by hand: lines
// (exact, degenerate, far from the origin), quantiles and medians of odd
// and even counts, the robust spread against outliers, the widening for
// residuals that follow each other.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/numeric.hpp"

namespace mivo_ptp::numeric {
namespace {

TEST(LeastSquares, FindsAnExactLineAndRefusesOneWithoutASlope) {
    struct Case {
        const char* name;
        std::vector<double> x, y;
        std::optional<double> slope;
    };
    const std::vector<Case> cases = {
        {"y = 3 + 2x", {0, 1, 2, 3}, {3, 5, 7, 9}, 2.0},
        {"far from zero", {1e6, 1e6 + 1, 1e6 + 2}, {5e5, 5e5 - 0.5, 5e5 - 1}, -0.5},
        {"one point", {1}, {1}, std::nullopt},
        {"all at one x", {2, 2, 2}, {1, 2, 3}, std::nullopt},
        {"sizes differ", {1, 2, 3}, {1, 2}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Line> line = least_squares(c.x, c.y);
        // Both optionals must agree before the checks below dereference them; a line found without
        // an expected slope would otherwise read an empty one.
        ASSERT_EQ(line.has_value(), c.slope.has_value());
        if (line) {
            EXPECT_NEAR(line->slope, *c.slope, 1e-9);
            // The slope alone would pass with the line shifted. Far from zero this is also the
            // harder check: over x = 1e6, a slope error of 1e-9 carried from the origin already
            // moves y by 1e-3.
            EXPECT_NEAR(line->at(c.x[1]), c.y[1], 1e-6);
        }
    }
}

TEST(Quantiles, PickTheValueAtTheirRankAndTheMedianAveragesTheMiddlePair) {
    std::vector<double> odd = {5, 1, 4, 2, 3};
    EXPECT_EQ(quantile(odd, 0.0), 1);
    EXPECT_EQ(quantile(odd, 1.0), 5);
    EXPECT_EQ(quantile(odd, 0.5), 3);
    // Rank 1.04 on the scale 0 to 4 yields 2 itself; interpolating would give 2.04.
    EXPECT_EQ(quantile(odd, 0.26), 2);
    EXPECT_EQ(median(odd), 3);
    std::vector<double> even = {4, 1, 3, 2};
    EXPECT_EQ(median(even), 2.5);
}

TEST(Spread, TheRobustSigmaIgnoresOutliersWhereTheSampleSigmaDoesNot) {
    std::vector<double> values = {-1, 1, -1, 1, -1, 1, -1, 1, 1000};
    std::vector<double> scratch;
    // Measured from 0, eight deviations are 1 and one is 1000, so their median is 1 and only the
    // scale factor remains.
    EXPECT_NEAR(robust_sigma(values, 0, scratch), MAD_TO_SIGMA, 1e-12);
    EXPECT_GT(sample_sigma(values), 300);
    // One value has no spread: 0, not the NaN of dividing by n - 1.
    EXPECT_EQ(sample_sigma(std::vector<double>{7}), 0);
    EXPECT_NEAR(mean(std::vector<double>{1, 2, 3, 6}), 3, 1e-12);
}

TEST(Widening, GrowsWithTheResidualsCorrelationUpToItsLimit) {
    std::vector<double> alternating, wave, drift;
    for (int i = 0; i < 64; ++i) {
        alternating.push_back(i % 2 == 0 ? 1 : -1);
        wave.push_back(std::sin(i / 8.0));
        drift.push_back(i);
    }
    EXPECT_EQ(widening_factor(alternating), 1);  // negative correlation: not narrowed
    double w = widening_factor(wave);
    // sqrt(1.8 / 0.2) = 3, so this asks for a correlation above 0.8.
    EXPECT_GT(w, 3);
    EXPECT_NEAR(widening_factor(drift), std::sqrt((1 + MAX_CORRELATION) / (1 - MAX_CORRELATION)), 1e-9);
    // Residuals without variance leave the correlation 0/0; the factor must still be 1.
    EXPECT_EQ(widening_factor(std::vector<double>{0, 0, 0}), 1);
}

}  // namespace
}  // namespace mivo_ptp::numeric
