// The slave clock on simulated loaded networks (clock_simulation.hpp):
// links behind queues of cross traffic with a floor, loaded differently
// each way or switching their load, and jitter without a floor; forged
// SYNC streams under the master's identity; SYNC at 64 and 128 a second
// with holdover after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "clock_simulation.hpp"
#include "mivo_ptp/slave_options.hpp"

namespace mivo_ptp::simulation {
namespace {

using Kind = ClockEvent::Kind;
using clock_estimate::Filter;

/// A 25 us floor each way with 2 us of stamp noise, as a bridge's.
constexpr Link FLOOR{25'000, 2'000, 0, 0, 0, 0, 0};
const Link IDLE{25'000, 2'000, 1'000, 0.01, 10'000, 200'000, 0};

std::size_t count_of(const Result& r, Kind kind) {
    return static_cast<std::size_t>(
        std::ranges::count_if(r.events, [&](const ClockEvent& e) { return e.kind == kind; }));
}

std::size_t steps_of(const Result& r) { return count_of(r, Kind::step); }

struct Bed {
    const char* name;
    Queues queues;
    /// log2 s of the DELAY_REQs the master allows.
    std::int8_t delay_req = -3;
};

const Bed QUEUES_60_20{"60 % down, 20 % up", {{0.6}, {0.2}}};
const Bed QUEUES_60_20_SLOW{"60 % down, 20 % up, DELAY_REQ 1/s", {{0.6}, {0.2}}, 0};
const Bed QUEUES_40_40{"40 % both ways", {{0.4}, {0.4}}};
const Bed QUEUES_SWITCHING{"down 80 % <-> 20 % every 20 s, 10 % up",
                           {{.load = 0.8, .switch_every_ns = 20 * S, .switched_load = 0.2}, {0.1}}};
const Bed QUEUES_90_0{"90 % down, none up", {{0.9}, {}}};
const Bed QUEUES_0_60{"none down, 60 % up", {{}, {0.6}}};

Scenario on(const Bed& bed, Filter filter = Filter::select) {
    Scenario s;
    s.masters[0].frequency_ppm = 50;
    s.masters[0].log_delay_resp_interval = bed.delay_req;
    s.link = FLOOR;
    s.queues = bed.queues;
    s.duration_ns = 90 * S;
    s.options.model.filter = filter;
    return s;
}

// The selection near the floors: locked within 20 s, the error within its
// bound and a few us, no bias left from the queueing, the bound still
// tight, the network's figures in the snapshot.
TEST(LoadedNetwork, LocksWithinItsBoundAndWithoutBiasWhereTheQueuesHaveAFloor) {
    for (const Bed& bed :
         {QUEUES_60_20, QUEUES_60_20_SLOW, QUEUES_40_40, QUEUES_SWITCHING, QUEUES_90_0, QUEUES_0_60}) {
        SCOPED_TRACE(bed.name);
        Scenario s = on(bed);
        Result r = run(s);
        ASSERT_TRUE(r.first_locked_ns.has_value());
        EXPECT_LE(*r.first_locked_ns, 20 * S);
        EXPECT_GE(share_within_bound(r, 0), 0.99);
        EXPECT_EQ(share_within_max_error(r, 0), 1.0);
        EXPECT_LE(abs_error_quantile(r, 0.99, *r.first_locked_ns, ClockState::locked), 6'000);
        EXPECT_LE(std::abs(mean_error(r, 30 * S)), 2'000);
        EXPECT_LE(bound_quantile(r, 0.5, 30 * S), 15'000);
        EXPECT_EQ(steps_of(r), 0u);
        EXPECT_EQ(count_of(r, Kind::time_conflict), 0u);
        const ClockSnapshot& snap = r.final_snapshot;
        // Both selections take the fast side of the 2 us stamp noise too.
        EXPECT_NEAR(snap.to_slave.floor_ns, 23'000, 3'000);
        if (bed.queues.to_slave.load == 0) {
            // The slave port takes only exchanges whose delay lies near the
            // others' (slave/delay_check.hpp): the queued DELAY_REQs of a
            // busier upstream do not reach the estimator, which averages
            // what is left.
            continue;
        }
        EXPECT_TRUE(snap.to_slave.floor_found);
        EXPECT_TRUE(snap.to_master.floor_found);
        EXPECT_LE(snap.to_slave.share_used, 0.2);
        EXPECT_GT(snap.to_slave.queueing_p99_ns, bed.queues.to_slave.load * 1e6)
            << "the queueing the SYNCs met";
    }
}

// The same beds with the average of every packet but the outliers (the
// estimator before the selection): where the queueing reaches the median
// packet, the mean carries half the difference of the two directions'
// queueing. Whether it does in a run depends on the bursts; the seeds are
// runs where it does (the bench shows the spread over seeds).
TEST(LoadedNetwork, WithoutTheSelectionTheQueueingBiasesTheClock) {
    struct Case {
        Bed bed;
        std::uint64_t seed;
    };
    for (const Case& c : {Case{QUEUES_60_20, 2}, Case{QUEUES_SWITCHING, 1}, Case{QUEUES_90_0, 1}}) {
        SCOPED_TRACE(c.bed.name);
        Scenario s = on(c.bed);
        s.seed = c.seed;
        Result selected = run(s);
        s.options.model.filter = Filter::reject;
        Result averaged = run(s);
        EXPECT_GT(abs_error_quantile(averaged, 0.99, 30 * S), 20'000);
        EXPECT_GT(std::abs(mean_error(averaged, 30 * S)), 10'000);
        EXPECT_LE(abs_error_quantile(selected, 0.99, 30 * S), 6'000);
        EXPECT_LE(std::abs(mean_error(selected, 30 * S)), 2'000);
    }
}

struct QueuedStart {
    Bed bed;
    std::uint64_t seed;
};

/// The bed's shorter bursts (8 datagrams, 0.57 ms of the trunk) and its
/// ANNOUNCE 4/s, for the first 25 s.
Scenario queued_start(const QueuedStart& c) {
    Scenario s = on(c.bed);
    s.seed = c.seed;
    s.duration_ns = 25 * S;
    s.masters[0].announce_interval_ns = S / 4;
    s.queues.to_slave.burst_mean_ns = 570'000;
    s.queues.to_master.burst_mean_ns = 570'000;
    return s;
}

// Queueing from the very first SYNC: before the lock the few points cannot
// rule out what they did not see. In these runs the first SYNCs' line had
// a slope of thousands of ppm (a SYNC queued by 1 ms against one that was
// not), or the average of a queue mistaken for none lay a millisecond off,
// against a bound of 60-900 us; in the last four the first SYNCs all met
// the queue, those that then found it empty lay too early for their line
// and were held back, and the line lay up to 2 ms off against a bound of
// 1.1 ms. Every reading in `locking` must lie within its bound all the same.
TEST(LoadedNetwork, BeforeTheLockEveryReadingLiesWithinItsBound) {
    const std::vector<QueuedStart> cases = {
        {QUEUES_60_20, 10},     {QUEUES_40_40, 11},      {QUEUES_SWITCHING, 10}, {QUEUES_SWITCHING, 11},
        {QUEUES_SWITCHING, 15}, {QUEUES_90_0, 2},        {QUEUES_90_0, 10},      {QUEUES_90_0, 11},
        {QUEUES_60_20, 175},    {QUEUES_40_40, 241},     {QUEUES_SWITCHING, 136}, {QUEUES_SWITCHING, 205},
    };
    for (const QueuedStart& c : cases) {
        SCOPED_TRACE(c.bed.name);
        SCOPED_TRACE(c.seed);
        Result r = run(queued_start(c));
        ASSERT_TRUE(r.first_locked_ns.has_value());
        EXPECT_LE(*r.first_locked_ns, 20 * S);
        std::size_t locking = 0;
        for (const Read& x : r.reads) {
            if (x.state == ClockState::locking && x.error_ns) {
                ++locking;
                EXPECT_LE(std::abs(*x.error_ns), static_cast<double>(x.bound_ns)) << x.elapsed_ns << " ns after the start";
            }
        }
        EXPECT_GT(locking, 0u);
    }
}

// The first window after the lock, 33 to 63 points: taken as one stretch,
// the fastest of them against the line before favoured the end where that
// line's tilt put them, the fit through them kept the tilt, and the error
// grew by 2-3 us a second until the window split at 64 points (on the bed
// at 40 % both ways, 6-15 us in 4 rounds of 9). Runs where it did.
TEST(LoadedNetwork, TheLineAfterTheLockKeepsNoTiltFromTheLineBefore) {
    for (std::uint64_t seed : {20, 75, 194, 287}) {
        SCOPED_TRACE(seed);
        Result r = run(queued_start({QUEUES_40_40, seed}));
        ASSERT_TRUE(r.first_locked_ns.has_value());
        double worst = 0;
        for (const Read& x : r.reads) {
            if (x.state == ClockState::locked && x.error_ns && x.elapsed_ns < *r.first_locked_ns + 10 * S) {
                worst = std::max(worst, std::abs(*x.error_ns));
            }
        }
        EXPECT_LE(worst, 5'000);
    }
}

struct JitterCase {
    const char* name;
    double sigma_ns;
    std::int8_t delay_req;
    bool locks;
};

// Symmetric jitter has no floor: the clock averages, as well as the
// average alone does, and locks once the line through many points is
// good enough (within one and a half windows of 64 s).
TEST(LoadedNetwork, AveragesWhereTheJitterHasNoFloor) {
    for (const JitterCase& c : {JitterCase{"100 us, DELAY_REQ 8/s", 100'000, -3, true},
                                JitterCase{"100 us, DELAY_REQ 1/s", 100'000, 0, true},
                                JitterCase{"300 us, DELAY_REQ 8/s", 300'000, -3, false}}) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.masters[0].frequency_ppm = 50;
        s.masters[0].log_delay_resp_interval = c.delay_req;
        s.link = {1'000'000, c.sigma_ns, 0, 0, 0, 0, 0};
        s.duration_ns = 120 * S;
        Result selected = run(s);
        s.options.model.filter = Filter::reject;
        Result averaged = run(s);
        EXPECT_FALSE(selected.final_snapshot.to_slave.floor_found);
        EXPECT_GT(selected.final_snapshot.to_slave.share_used, 0.9);
        EXPECT_LE(abs_error_quantile(selected, 0.99, 30 * S), 1.1 * abs_error_quantile(averaged, 0.99, 30 * S));
        EXPECT_GE(share_within_bound(selected, 0), 0.99);
        EXPECT_EQ(selected.first_locked_ns.has_value(), c.locks);
        if (selected.first_locked_ns) {
            EXPECT_LE(*selected.first_locked_ns, 96 * S);
        }
    }
}

struct RelayCase {
    const char* name;
    /// The spread of the packets forwarded at once.
    double fast_sigma_ns;
    std::int8_t delay_req;
    std::uint64_t locked_within_ns;
};

// A relay process between master and slave (the bed's wirefilter on a
// busy machine) forwards about half the packets at once and holds the rest
// for a millisecond, each way alike: the fast ones are the floor, but they
// spread over tens of us, so the selected band is 20-40 us wide however
// long the clock listens. The lock tests what converges, the standard
// errors; the band stays in the bound (a lock that counted it never came
// within 60 s on these links).
TEST(LoadedNetwork, LocksWhereTheFastPacketsSpreadOverTensOfUs) {
    for (const RelayCase& c : {RelayCase{"fast ones 20 us apart, DELAY_REQ 8/s", 20'000, -3, 30 * S},
                               RelayCase{"fast ones 20 us apart, DELAY_REQ 1/s", 20'000, 0, 30 * S},
                               RelayCase{"fast ones 10 us apart, DELAY_REQ 8/s", 10'000, -3, 20 * S}}) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.masters[0].frequency_ppm = 50;
        s.masters[0].log_delay_resp_interval = c.delay_req;
        s.link = {90'000, c.fast_sigma_ns, 0, 0.5, 950'000, 1'150'000, 0};
        s.duration_ns = 60 * S;
        Result r = run(s);
        ASSERT_TRUE(r.first_locked_ns.has_value());
        EXPECT_LE(*r.first_locked_ns, c.locked_within_ns);
        EXPECT_EQ(share_within_bound(r, 0), 1.0);
        EXPECT_LE(abs_error_quantile(r, 0.99, *r.first_locked_ns, ClockState::locked), 40'000);
        EXPECT_TRUE(r.final_snapshot.to_slave.floor_found);
        EXPECT_EQ(steps_of(r), 0u);
    }
}

struct QuietHostCase {
    const char* name;
    Link link;
};

// A quiet bridge at SYNC 1/s: each message wakes the host, whose latency
// spreads the stamps over 20 us above their fastest (exponential, from the
// bed's captures) and drifts by 5-10 us over tens of seconds in both
// directions alike. No queue: while the window holds fewer than 64 SYNCs
// the clock averages from its first points, as the average alone does,
// rather than run its line through the fastest 8 of them (which took its
// slope from the drift: errors of up to 25 us, bounds of 20-170 us, lock
// after 16 s).
TEST(LoadedNetwork, AQuietHostsSpreadAtSync1PerSecondIsAveraged) {
    Link wandering{8'000, 2'000, 6'000, 0, 0, 0, 0};
    wandering.wander_ns = 5'000;
    for (const QuietHostCase& c : {QuietHostCase{"host latency", {8'000, 2'000, 6'000, 0, 0, 0, 0}},
                                   QuietHostCase{"host latency, drifting", wandering}}) {
        for (std::uint64_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(seed);
            Scenario s;
            s.masters[0].sync_interval_ns = S;
            s.masters[0].log_delay_resp_interval = 0;
            s.link = c.link;
            s.duration_ns = 60 * S;
            s.seed = seed;
            Result selected = run(s);
            s.options.model.filter = Filter::reject;
            Result averaged = run(s);
            ASSERT_TRUE(selected.first_locked_ns.has_value());
            EXPECT_LE(*selected.first_locked_ns, 15 * S);
            std::uint64_t from = *selected.first_locked_ns;
            EXPECT_LE(abs_error_quantile(selected, 0.99, from), 1.1 * abs_error_quantile(averaged, 0.99, from));
            EXPECT_LE(bound_quantile(selected, 0.5, from), 1.1 * bound_quantile(averaged, 0.5, from));
            EXPECT_GE(share_within_bound(selected, 0), 0.99);
            EXPECT_FALSE(selected.final_snapshot.to_slave.floor_found);
        }
    }
}

struct ForgeryCase {
    const char* name;
    std::uint64_t sync_interval_ns;
    Forgery forgery;
    /// Reported as a time_conflict (a stream behind the master's by less
    /// than a queue holds is taken for queueing).
    bool reported;
};

// Someone on the segment sends SYNC + FOLLOW_UP pairs under the master's
// identity with another time, while the master goes on: the master's SYNCs
// between them contradict them, so the clock never steps to them, every
// reading stays within its bound, and the conflict is reported once.
TEST(ForgedSyncs, AStreamUnderTheMastersIdentityDoesNotStepTheClock) {
    const std::vector<ForgeryCase> cases = {
        {"three pairs 20 ms apart, +1 s, SYNC 8/s", S / 8, {0, 20 * S, 3, 20 * MS, 1'000'000'000}, true},
        {"three pairs 20 ms apart, +1 s, SYNC 1/s", S, {0, 20 * S, 3, 20 * MS, 1'000'000'000}, true},
        {"three pairs 20 ms apart, -1 s, SYNC 8/s", S / 8, {0, 20 * S, 3, 20 * MS, -1'000'000'000}, true},
        {"ten pairs at 8/s, +1 s", S / 8, {0, 20 * S, 10, 125 * MS + 3 * MS, 1'000'000'000}, true},
        {"forty pairs at 8/s, +1 ms", S / 8, {0, 20 * S, 40, 125 * MS + 3 * MS, 1'000'000}, true},
        {"forty pairs at 8/s, -200 us", S / 8, {0, 20 * S, 40, 125 * MS + 3 * MS, -200'000}, false},
    };
    for (const ForgeryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.masters[0].two_step = true;
        s.masters[0].sync_interval_ns = c.sync_interval_ns;
        s.link = IDLE;
        s.forgeries = {c.forgery};
        s.duration_ns = 45 * S;
        Result r = run(s);
        EXPECT_EQ(steps_of(r), 0u);
        EXPECT_EQ(count_of(r, Kind::time_conflict), c.reported ? 1u : 0u);
        EXPECT_GE(share_within_bound(r, 0), 0.99);
        EXPECT_LE(abs_error_quantile(r, 1.0, 15 * S), 5'000);
        EXPECT_EQ(r.reads.back().state, ClockState::locked);
    }
}

// A real step of the master's time takes 500 ms of SYNCs to confirm; the
// bound meanwhile covers both times, so that hardly a reading (those before
// the second SYNC after the step) lies outside it.
TEST(ForgedSyncs, WhileAStepIsConfirmedTheBoundCoversBothTimes) {
    for (std::int64_t step : {std::int64_t{1'000'000}, std::int64_t{-1'000'000'000}, std::int64_t{50'000}}) {
        SCOPED_TRACE(step);
        Scenario s;
        s.link = IDLE;
        s.masters[0].step_at_ns = 20 * S;
        s.masters[0].step_ns = step;
        s.duration_ns = 30 * S;
        Result r = run(s);
        EXPECT_EQ(steps_of(r), 1u);
        auto outside = std::ranges::count_if(r.reads, [](const Read& x) {
            return x.error_ns && std::abs(*x.error_ns) > static_cast<double>(x.bound_ns);
        });
        // 10 readings a second, 8 SYNCs: the 125 ms to the second SYNC.
        EXPECT_LE(outside, 2);
        EXPECT_EQ(share_within_max_error(r, 0), share_within_bound(r, 0));
    }
}

struct RateCase {
    const char* name;
    std::uint64_t sync_interval_ns;
    bool loaded;
};

const std::vector<RateCase> HIGH_RATES = {
    {"SYNC 64/s, idle", S / 64, false},
    {"SYNC 128/s, idle", S / 128, false},
    {"SYNC 64/s, queues 60 % down, 20 % up", S / 64, true},
    {"SYNC 128/s, queues 60 % down, 20 % up", S / 128, true},
};

// Noise at high SYNC rates is no step: a burst of queueing spans a few
// SYNCs, a step lasts.
TEST(HighSyncRates, NoiseMakesNoStep) {
    for (const RateCase& c : HIGH_RATES) {
        SCOPED_TRACE(c.name);
        Scenario s = c.loaded ? on(QUEUES_60_20) : Scenario{};
        s.link = c.loaded ? FLOOR : IDLE;
        s.masters[0].sync_interval_ns = c.sync_interval_ns;
        s.duration_ns = 300 * S;
        Result r = run(s);
        EXPECT_EQ(steps_of(r), 0u);
        EXPECT_EQ(count_of(r, Kind::time_conflict), 0u);
        EXPECT_GE(share_within_bound(r, 0), 0.99);
        EXPECT_EQ(r.reads.back().state, ClockState::locked);
    }
}

// The frequency is fitted over the window's whole span whatever the rate
// (SYNCs above 10 a second share points), so a holdover of 60 s after
// 64 or 128 SYNCs a second stays within its bound.
TEST(HighSyncRates, HoldoverStaysWithinItsBound) {
    for (const RateCase& c : HIGH_RATES) {
        SCOPED_TRACE(c.name);
        Scenario s = c.loaded ? on(QUEUES_60_20) : Scenario{};
        s.link = c.loaded ? FLOOR : IDLE;
        s.masters[0].frequency_ppm = -50;
        s.masters[0].sync_interval_ns = c.sync_interval_ns;
        s.masters[0].off_ns = 70 * S;
        s.duration_ns = 130 * S;
        Result r = run(s);
        auto held = std::ranges::find_if(r.reads, [](const Read& x) { return x.elapsed_ns >= 129 * S; });
        ASSERT_NE(held, r.reads.end());
        EXPECT_EQ(held->state, ClockState::holdover);
        ASSERT_TRUE(held->error_ns.has_value());
        EXPECT_LE(std::abs(*held->error_ns), static_cast<double>(held->bound_ns));
        EXPECT_LE(held->bound_ns, 100'000u);
        EXPECT_EQ(share_within_bound(r, 0), 1.0);
        EXPECT_NEAR(r.final_frequency_ppb, -50'000, 50);
    }
}

}  // namespace
}  // namespace mivo_ptp::simulation

