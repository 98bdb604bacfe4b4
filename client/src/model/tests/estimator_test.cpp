// The estimator on hand-made series: exact lines, a late SYNC, the delay from
// the slave->master leg, the 64-bit edges of the master's time, resets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "model/estimator.hpp"

namespace mivo_ptp::clock_estimate {
namespace {

constexpr std::uint64_t LOCAL0 = 5'000'000'000'000;
constexpr std::uint64_t SYNC_NS = 125'000'000;

/// A master at `ppb` whose time at LOCAL0 is `start`, over a path of
/// `delay_ns` each way.
struct Master {
    PtpTimestamp start{1'700'000'000, 0};
    double ppb = 0;
    std::int64_t delay_ns = 30'000;

    PtpTimestamp at(std::uint64_t local) const {
        auto elapsed = static_cast<std::int64_t>(local - LOCAL0);
        std::int64_t ns = static_cast<std::int64_t>(start.nanoseconds) + elapsed +
                          std::llround(static_cast<double>(elapsed) * ppb * 1e-9);
        std::int64_t seconds = ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000;
        return {start.seconds + static_cast<std::uint64_t>(seconds),
                static_cast<std::uint32_t>(ns - seconds * 1'000'000'000)};
    }
    /// SYNC k: sent at LOCAL0 + k * 125 ms, received `extra_ns` late.
    void sync(ClockEstimator& e, std::uint64_t k, std::int64_t extra_ns = 0) const {
        std::uint64_t sent = LOCAL0 + k * SYNC_NS;
        e.add_sync(at(sent), 0, sent + static_cast<std::uint64_t>(delay_ns + extra_ns));
    }
    /// A DELAY_REQ sent at local `t3`.
    void exchange(ClockEstimator& e, std::uint64_t t3) const {
        e.add_exchange(t3, at(t3 + static_cast<std::uint64_t>(delay_ns)), 0);
    }
};

double error_ns(const Estimate& e, const Master& m) {
    PtpTimestamp truth = m.at(e.local_ns);
    return (static_cast<double>(e.master_time.seconds) - static_cast<double>(truth.seconds)) * 1e9 +
           (static_cast<double>(e.master_time.nanoseconds) - static_cast<double>(truth.nanoseconds));
}

struct LineCase {
    const char* name;
    Master master;
    Filter filter;
};

TEST(ClockEstimator, FindsAnExactLineWithEveryFilter) {
    const std::vector<LineCase> cases = {
        {"0 ppm, reject", {}, Filter::reject},
        {"+50 ppm, reject", {{1'700'000'000, 0}, 50'000, 30'000}, Filter::reject},
        {"-50 ppm, all", {{1'700'000'000, 0}, -50'000, 30'000}, Filter::all},
        {"+20 ppm, lowest_half", {{1'700'000'000, 0}, 20'000, 30'000}, Filter::lowest_half},
        {"seconds near 2^48", {{(std::uint64_t{1} << 48) - 10, 999'999'000}, 50'000, 30'000},
         Filter::reject},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClockEstimator e({c.filter});
        for (std::uint64_t k = 0; k < 80; ++k) {
            c.master.sync(e, k);
            if (k % 8 == 3) {
                c.master.exchange(e, LOCAL0 + k * SYNC_NS + 60'000'000);
            }
        }
        ASSERT_TRUE(e.estimate().has_value());
        const Estimate& est = *e.estimate();
        EXPECT_NEAR(est.frequency_ppb, c.master.ppb, 0.5);
        // The legs are in the master's ns: 30 us at 50 ppm is 1.5 ns longer.
        EXPECT_NEAR(est.path_delay_ns, 30'000, 2);
        EXPECT_NEAR(error_ns(est, c.master), 0, 2);
        EXPECT_EQ(est.exchanges, 10u);
        EXPECT_LT(est.spread_ns, 2);
    }
}

TEST(ClockEstimator, NeedsADelayBeforeItGivesATime) {
    Master m;
    ClockEstimator e;
    m.sync(e, 0);
    m.sync(e, 1);
    EXPECT_FALSE(e.estimate().has_value());
    // The line exists without the delay: a SYNC's deviation from it.
    std::optional<double> d = e.deviation(m.at(LOCAL0 + 2 * SYNC_NS), 0, LOCAL0 + 2 * SYNC_NS + 30'000);
    ASSERT_TRUE(d.has_value());
    EXPECT_NEAR(*d, 0, 1);
    m.exchange(e, LOCAL0 + 100'000'000);
    ASSERT_TRUE(e.estimate().has_value());
    EXPECT_EQ(e.estimate()->samples, 2u);
    EXPECT_TRUE(std::isinf(e.estimate()->frequency_sigma_ppb));
}

// A SYNC held 200 us in a queue pulls the plain fit; the filters drop it.
TEST(ClockEstimator, LeavesALateSyncOutUnlessToldToFitAll) {
    struct Case {
        Filter filter;
        bool pulled;
    };
    for (Case c : {Case{Filter::all, true}, Case{Filter::reject, false}, Case{Filter::lowest_half, false}}) {
        SCOPED_TRACE(static_cast<int>(c.filter));
        Master m;
        ClockEstimator e({c.filter});
        for (std::uint64_t k = 0; k < 40; ++k) {
            // Alternating +-100 ns keeps the spread from being zero.
            m.sync(e, k, k == 39 ? 200'000 : (k % 2 == 0 ? 100 : -100));
            if (k % 8 == 3) {
                m.exchange(e, LOCAL0 + k * SYNC_NS + 60'000'000);
            }
        }
        double error = std::abs(error_ns(*e.estimate(), m));
        if (c.pulled) {
            EXPECT_GT(error, 5'000);
        } else {
            EXPECT_LT(error, 300);
        }
    }
}

TEST(ClockEstimator, KeepsTheDelayAcrossAStepAndForgetsItForANewMaster) {
    Master m;
    ClockEstimator e;
    for (std::uint64_t k = 0; k < 16; ++k) {
        m.sync(e, k);
    }
    m.exchange(e, LOCAL0 + 500'000'000);
    ASSERT_TRUE(e.estimate().has_value());
    e.reset_samples();
    EXPECT_FALSE(e.estimate().has_value());
    m.sync(e, 20);
    ASSERT_TRUE(e.estimate().has_value());
    EXPECT_NEAR(e.estimate()->path_delay_ns, 30'000, 1);
    EXPECT_EQ(e.estimate()->exchanges, 0u);
    e.reset();
    m.sync(e, 21);
    EXPECT_FALSE(e.estimate().has_value());
}

TEST(ClockEstimator, KeepsItsWindow) {
    Master m;
    ClockEstimator e({Filter::reject, 100, 64'000'000'000, 4, 3.0});
    for (std::uint64_t k = 0; k < 300; ++k) {
        m.sync(e, k);
        if (k % 8 == 0) {
            m.exchange(e, LOCAL0 + k * SYNC_NS + 1'000'000);
        }
    }
    EXPECT_EQ(e.estimate()->samples, 100u);
    EXPECT_EQ(e.estimate()->exchanges, 4u);
    // By time: a SYNC 70 s later leaves only itself.
    m.sync(e, 300 + 70 * 8);
    EXPECT_EQ(e.estimate()->samples, 1u);
}

}  // namespace
}  // namespace mivo_ptp::clock_estimate
