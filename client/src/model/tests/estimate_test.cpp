/*
 * Checks the straight-line fit of clock offsets against local time, and the windowed estimator
 * built on it, with made-up exchanges whose true slope is known. One helper puts each exchange on
 * an exact line, and the tests add noise, jumps or long delays to it. The fit tests pass whole
 * series and judge slope and standard error; the estimator tests add exchanges one by one in time
 * order, then look at the answer to each or at the resulting fit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "model/estimate.hpp"

namespace mivo_ptp::estimate {
namespace {

// A master 1.7e18 ns ahead that gains `ppm` against the local clock, one
// exchange every 125 ms, with a path delay of 40 µs.
constexpr std::int64_t BASE_OFFSET = 1'700'000'000'123'456'789;
constexpr std::uint64_t START = 5'000'000'000;
constexpr std::uint64_t STEP = 125'000'000;

// At 12.5 ppm, exchange 8 lies 1 s after the first, so its offset has grown by 12,500 ns. Only the
// drift and noise are rounded from double; the base is added as an integer, since doubles near
// 1.7e18 are 256 ns apart. A longer delay does not shift the offset by itself: the caller passes
// both.
Sample on_line(std::size_t i, double ppm, double noise_ns = 0, double delay_ns = 40'000) {
    std::uint64_t local = START + i * STEP;
    double drift = ppm * 1e-6 * static_cast<double>(i * STEP);
    return {local, BASE_OFFSET + static_cast<std::int64_t>(std::llround(drift + noise_ns)), delay_ns};
}

TEST(FitLine, FindsTheSlopeOfAnExactLineInPpm) {
    const double cases[] = {0.0, 12.5, -80.0, 250.0};
    for (double ppm : cases) {
        SCOPED_TRACE(ppm);
        std::vector<Sample> samples;
        for (std::size_t i = 0; i < 50; ++i) {
            samples.push_back(on_line(i, ppm));
        }
        std::optional<Fit> fit = fit_line(samples);
        ASSERT_TRUE(fit);
        EXPECT_NEAR(fit->freq_ppm, ppm, 1e-4);  // offsets are whole ns
        EXPECT_LT(fit->freq_stderr_ppm, 1e-4);
        EXPECT_NEAR(fit->residual(samples[10].local_ns, samples[10].offset_ns), 0, 1);
    }
}

TEST(FitLine, StandardErrorGrowsWithTheNoise) {
    std::vector<Sample> quiet;
    std::vector<Sample> noisy;
    for (std::size_t i = 0; i < 40; ++i) {
        double alternating = i % 2 == 0 ? 1 : -1;
        quiet.push_back(on_line(i, 3, 10 * alternating));
        noisy.push_back(on_line(i, 3, 1000 * alternating));
    }
    std::optional<Fit> q = fit_line(quiet);
    std::optional<Fit> n = fit_line(noisy);
    ASSERT_TRUE(q && n);
    // The noise differs by a factor of 100 and in nothing else, so the standard errors must too.
    EXPECT_NEAR(n->freq_stderr_ppm / q->freq_stderr_ppm, 100, 5);
    EXPECT_NEAR(n->freq_ppm, 3, 4 * n->freq_stderr_ppm);
}

TEST(FitLine, WidensTheErrorForResidualsThatFollowEachOther) {
    std::vector<Sample> independent;
    std::vector<Sample> wandering;
    for (std::size_t i = 0; i < 64; ++i) {
        double alternating = i % 2 == 0 ? 1000 : -1000;
        // The same size, but a slow wave: each residual near the one before.
        double slow = 1000 * std::sqrt(2.0) * std::sin(static_cast<double>(i) * 0.5);
        // A sine of amplitude 1000 * sqrt(2) has the same RMS of 1000 ns as the alternating
        // series, so the wider error asserted below can't come from the size of the residuals,
        // only from their order.
        independent.push_back(on_line(i, 0, alternating));
        wandering.push_back(on_line(i, 0, slow));
    }
    std::optional<Fit> a = fit_line(independent);
    std::optional<Fit> b = fit_line(wandering);
    ASSERT_TRUE(a && b);
    EXPECT_GT(b->freq_stderr_ppm, 2.5 * a->freq_stderr_ppm);
}

TEST(FitLine, NeedsTwoLocalTimes) {
    EXPECT_FALSE(fit_line(std::vector<Sample>{on_line(0, 1)}));
    // Two exchanges at one local time span no time, so they give no slope.
    EXPECT_FALSE(fit_line(std::vector<Sample>{on_line(0, 1), on_line(0, 1)}));
}

TEST(Estimator, ResidualIsTheDistanceFromTheLineOfTheExchangesBefore) {
    Estimator e;
    for (std::size_t i = 0; i < 10; ++i) {
        Update u = e.add(on_line(i, 5));
        // Exchange i has i others before it, and its residual needs a line through those alone.
        EXPECT_EQ(u.residual_ns.has_value(), i >= MIN_FIT_SAMPLES) << i;
    }
    Update jump = e.add(on_line(10, 5, 700));
    ASSERT_TRUE(jump.residual_ns);
    // The full 700 ns shows only because the jump is not in the line it is measured against. Its
    // delay is the usual one, so it is no outlier.
    EXPECT_NEAR(*jump.residual_ns, 700, 1);
    EXPECT_FALSE(jump.outlier);
}

TEST(Estimator, LeavesOutExchangesWithALongDelayEvenTheFirst) {
    Estimator e;
    // The first exchange waited 2 ms longer on the way in: delay +1 ms,
    // offset −1 ms.
    e.add(on_line(0, 0, -1'000'000, 1'040'000));
    for (std::size_t i = 1; i < 8; ++i) {
        e.add(on_line(i, 0, i % 2 == 0 ? 50 : -50));
    }
    std::optional<Fit> fit = e.fit();
    ASSERT_TRUE(fit);
    // Eight went in. The first had no earlier delays to be judged by, yet the fit leaves it out
    // once the others show it as long.
    EXPECT_EQ(fit->samples, 7u);
    EXPECT_NEAR(fit->freq_ppm, 0, 0.01);
    Update late = e.add(on_line(8, 0, -1'000'000, 1'040'000));
    EXPECT_TRUE(late.outlier);
    EXPECT_FALSE(late.residual_ns);
}

TEST(Estimator, OutlierRuleHasAFloorForSteadyDelays) {
    std::vector<Sample> window;
    for (std::size_t i = 0; i < 10; ++i) {
        window.push_back(on_line(i, 0, 0, 40'000));  // no spread at all
    }
    EXPECT_FALSE(is_outlier(40'000 + OUTLIER_FLOOR_NS, window));
    EXPECT_TRUE(is_outlier(40'001 + OUTLIER_FLOOR_NS, window));
    // Two delays are too few to judge by, so even one of 1 s passes.
    EXPECT_FALSE(is_outlier(1e9, std::vector<Sample>(window.begin(), window.begin() + 2)));
}

TEST(Estimator, StartsOverAfterReset) {
    Estimator e;
    for (std::size_t i = 0; i < 10; ++i) {
        e.add(on_line(i, 100));
    }
    e.reset();
    EXPECT_FALSE(e.fit());
    for (std::size_t i = 0; i < 10; ++i) {
        // The local times start again from the first, so any exchange kept from the 100 ppm series
        // would bend this slope.
        e.add(on_line(i, -20));
    }
    ASSERT_TRUE(e.fit());
    EXPECT_NEAR(e.fit()->freq_ppm, -20, 1e-3);
}

TEST(Estimator, KeepsOnlyTheLastWindowOfExchanges) {
    Estimator e;
    for (std::size_t i = 0; i < 3 * WINDOW; ++i) {
        e.add(on_line(i, 0));
    }
    EXPECT_EQ(e.fit()->samples, WINDOW);
}

}  // namespace
}  // namespace mivo_ptp::estimate
