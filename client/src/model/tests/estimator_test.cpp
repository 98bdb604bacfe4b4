// The estimator on hand-made series: exact lines, a late SYNC, the delay from
// the slave->master leg, the 64-bit edges of the master's time, resets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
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
        {"-30 ppm, select", {{1'700'000'000, 0}, -30'000, 30'000}, Filter::select},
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
    for (Case c : {Case{Filter::all, true}, Case{Filter::reject, false}, Case{Filter::lowest_half, false},
                   Case{Filter::select, false}}) {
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

/// One-way delays of a link: a floor, normal stamp noise, and queueing
/// that `load` of the packets meet (exponential, `queue_ns` on average);
/// or a wait that `slow_share` of them meet, uniform in [slow_min_ns,
/// slow_max_ns] (a loaded host).
struct Path {
    double load = 0;
    double queue_ns = 0;
    double noise_ns = 1'000;
    double slow_share = 0;
    double slow_min_ns = 0;
    double slow_max_ns = 0;
    std::int64_t draw(std::mt19937_64& engine) const {
        double d = std::normal_distribution<double>(0, noise_ns)(engine);
        if (std::uniform_real_distribution<double>(0, 1)(engine) < load) {
            d += std::exponential_distribution<double>(1 / queue_ns)(engine);
        }
        if (std::uniform_real_distribution<double>(0, 1)(engine) < slow_share) {
            d += std::uniform_real_distribution<double>(slow_min_ns, slow_max_ns)(engine);
        }
        return std::llround(d);
    }
};

struct FloorCase {
    const char* name;
    Path down, up;
    bool floor;
    /// With a floor: the average lies at least this far off, the
    /// selection within this.
    double averaged_off_ns = 10'000;
    double selected_within_ns = 2'000;
};

/// 60 s of a SYNC and an exchange every 125 ms over `down` and `up`.
ClockEstimator feed(const FloorCase& c, Filter filter, const Master& m) {
    ClockEstimator e({filter});
    std::mt19937_64 engine(7);
    for (std::uint64_t k = 0; k < 480; ++k) {
        m.sync(e, k, c.down.draw(engine));
        std::uint64_t t3 = LOCAL0 + k * SYNC_NS + 60'000'000;
        e.add_exchange(t3, m.at(t3 + static_cast<std::uint64_t>(m.delay_ns + c.up.draw(engine))), 0);
    }
    return e;
}

// Queueing only ever adds delay, more in the busier direction: the
// average carries half the difference of the two directions' mean
// queueing; the packets near each floor do not. Symmetric noise has no
// floor: there every packet is averaged.
TEST(ClockEstimator, TakesThePacketsNearEachFloorWhereTheDelaysHaveOne) {
    const std::vector<FloorCase> cases = {
        {"60 % down, 20 % up, 500 us queues", {0.6, 500'000}, {0.2, 500'000}, true},
        {"80 % down, none up", {0.8, 300'000}, {}, true},
        {"none down, 60 % up", {}, {0.6, 500'000}, true},
        {"normal noise of 20 us both ways", {0, 0, 20'000}, {0, 0, 20'000}, false},
        // The quiet bridge under load: each DELAY_REQ waits up to 30 us,
        // the SYNCs not; neither shape shows a floor, the means differ (the
        // fastest DELAY_REQs still waited a little: 2.9 us left, 7.2 us
        // averaged).
        {"DELAY_REQs 0-30 us slower, normal noise of 3 us",
         {.noise_ns = 3'000},
         {.noise_ns = 3'000, .slow_share = 1, .slow_min_ns = 0, .slow_max_ns = 30'000},
         true,
         5'000,
         3'500},
    };
    Master m;
    m.ppb = 40'000;
    for (const FloorCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClockEstimator selected = feed(c, Filter::select, m);
        ClockEstimator averaged = feed(c, Filter::reject, m);
        ASSERT_TRUE(selected.estimate() && averaged.estimate());
        const Estimate& s = *selected.estimate();
        EXPECT_EQ(s.to_slave.floor_found, c.floor);
        EXPECT_EQ(s.to_master.floor_found, c.floor);
        EXPECT_NEAR(s.frequency_ppb, m.ppb, c.floor ? 50 : 200);
        if (c.floor) {
            EXPECT_LE(std::abs(error_ns(s, m)), c.selected_within_ns);
            EXPECT_GT(std::abs(error_ns(*averaged.estimate(), m)), c.averaged_off_ns);
            EXPECT_LE(s.to_slave.share_used, 0.2);
            EXPECT_GT(s.selection_ns, 0);
        } else {
            EXPECT_NEAR(error_ns(s, m), error_ns(*averaged.estimate(), m), 1);
            EXPECT_GT(s.to_slave.share_used, 0.9);
            EXPECT_EQ(s.selection_ns, 0);
        }
    }
}

// The first 6.5 s of a round on the bed's wirefilter link, one-way delays
// in us as captured: a relay process that forwards about half the frames
// at once and holds the others for a millisecond, in runs. A plain line
// through the first 32 SYNCs tilts by hundreds of us across them and hides
// the floor (judged so, the estimate averaged and lay 0.3-0.6 ms off); the
// line along the floor does not, and the estimate stays on the fast
// packets from the first judgement on.
TEST(ClockEstimator, KeepsTheFloorWhereLateSyncsComeInRuns) {
    const std::vector<std::int64_t> down_us = {
        1250, 1023, 1500, 66,   1189, 1109, 1308, 1096, 1222, 150,  105,  44,   109,  115,  1170, 73,  133,  1102,
        59,   70,   92,   129,  155,  53,   1183, 76,   190,  83,   93,   125,  1157, 70,   120,  89,   1168, 106,
        1170, 72,   122,  1246, 115,  1141, 1180, 1147, 126,  1183, 1333, 140,  154,  1244, 1208, 1333};
    /// DELAY_REQs: ms after the first SYNC, one-way delay us.
    const std::vector<std::pair<std::uint64_t, std::int64_t>> up = {
        {2092, 82},   {2931, 1199}, {3025, 1181}, {3238, 127},  {3311, 1160}, {3494, 75},   {3518, 1212}, {3699, 75},
        {3846, 1250}, {3925, 64},   {4070, 160},  {4215, 154},  {4352, 1218}, {4413, 193},  {4576, 179},  {4690, 345},
        {4785, 1127}, {4958, 135},  {5092, 1228}, {5194, 1274}, {5354, 109},  {5465, 232},  {5588, 198},  {5709, 1167},
        {5868, 1153}, {6004, 1195}, {6092, 1280}, {6205, 1223}, {6284, 1289}, {6394, 1184}};
    Master m;
    m.delay_ns = 0;
    ClockEstimator e({Filter::select});
    auto next = up.begin();
    for (std::uint64_t k = 0; k < down_us.size(); ++k) {
        // Each exchange once its DELAY_RESP is back (1 ms after the request).
        std::uint64_t arrival = LOCAL0 + k * SYNC_NS + static_cast<std::uint64_t>(down_us[k] * 1'000);
        for (; next != up.end() && LOCAL0 + (next->first + 1) * 1'000'000 < arrival; ++next) {
            std::uint64_t t3 = LOCAL0 + next->first * 1'000'000;
            e.add_exchange(t3, m.at(t3 + static_cast<std::uint64_t>(next->second * 1'000)), 0);
        }
        m.sync(e, k, down_us[k] * 1'000);
        if (k >= 32) {
            SCOPED_TRACE(k);
            ASSERT_TRUE(e.estimate().has_value());
            EXPECT_TRUE(e.estimate()->to_slave.floor_found);
            EXPECT_LE(std::abs(error_ns(*e.estimate(), m)), 100'000);
        }
    }
}

// Above 10 SYNCs a second the SYNCs of 100 ms share a point, so that the
// window's 512 points still span 51 s and more, not 4.
TEST(ClockEstimator, KeepsItsSpanAtHighSyncRates) {
    Master m;
    m.ppb = -25'000;
    ClockEstimator e;
    constexpr std::uint64_t INTERVAL = 1'000'000'000 / 128;
    for (std::uint64_t k = 0; k < 128 * 70; ++k) {
        std::uint64_t sent = LOCAL0 + k * INTERVAL;
        e.add_sync(m.at(sent), 0, sent + static_cast<std::uint64_t>(m.delay_ns + (k % 2 == 0 ? 300 : -300)));
        if (k % 16 == 5) {
            m.exchange(e, sent + 1'000'000);
        }
    }
    ASSERT_TRUE(e.estimate().has_value());
    EXPECT_LE(e.estimate()->samples, 512u);
    EXPECT_GE(e.estimate()->span_s, 50);
    EXPECT_NEAR(e.estimate()->frequency_ppb, m.ppb, 1);
    // Within the SYNCs' own noise of +-300 ns.
    EXPECT_NEAR(error_ns(*e.estimate(), m), 0, 300);
}

}  // namespace
}  // namespace mivo_ptp::clock_estimate
