// The slave clock against simulated masters (clock_simulation.hpp): lock,
// accuracy and bound on idle and noisy links, master changes, steps,
// holdover, helper outages, the 64-bit edges of both time scales.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "model/tests/clock_simulation.hpp"
#include "slave/masters.hpp"
#include "model/slave_clock.hpp"
#include "model/tests/kept_steps.hpp"
#include "mivo_ptp/wire.hpp"

namespace mivo_ptp::simulation {
namespace {

using Kind = ClockEvent::Kind;

std::vector<ClockEvent> events_of(const Result& r, Kind kind) {
    std::vector<ClockEvent> out;
    std::ranges::copy_if(r.events, std::back_inserter(out),
                         [&](const ClockEvent& e) { return e.kind == kind; });
    return out;
}

const Read& read_at(const Result& r, std::uint64_t elapsed_ns) {
    auto found = std::ranges::find_if(r.reads, [&](const Read& x) { return x.elapsed_ns >= elapsed_ns; });
    EXPECT_NE(found, r.reads.end());
    return *found;
}

const Link IDLE{25'000, 2'000, 1'000, 0.01, 10'000, 200'000, 0};

struct LockCase {
    const char* name;
    double ppm;
    bool two_step;
    Link link;
    double p99_limit_ns;
};

TEST(SlaveClock, LocksWithinTenSecondsAndKeepsItsErrorWithinTheBound) {
    const std::vector<LockCase> cases = {
        {"idle, 0 ppm", 0, false, IDLE, 2'000},
        {"idle, +50 ppm", 50, false, IDLE, 2'000},
        {"idle, -50 ppm, two-step", -50, true, IDLE, 2'000},
        {"5 % spikes of 0.1-1 ms", 20, false, {25'000, 2'000, 1'000, 0.05, 100'000, 1'000'000, 0}, 3'000},
    };
    for (const LockCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.masters[0].frequency_ppm = c.ppm;
        s.masters[0].two_step = c.two_step;
        s.link = c.link;
        s.duration_ns = 60 * S;
        Result r = run(s);
        ASSERT_TRUE(r.first_locked_ns.has_value());
        EXPECT_LE(*r.first_locked_ns, 10 * S);
        EXPECT_LE(abs_error_quantile(r, 0.99, *r.first_locked_ns, ClockState::locked), c.p99_limit_ns);
        EXPECT_EQ(share_within_bound(r, 0), 1.0);
        EXPECT_NEAR(r.final_frequency_ppb, c.ppm * 1e3, 100);
        EXPECT_TRUE(events_of(r, Kind::step).empty());
        EXPECT_EQ(r.reads.back().state, ClockState::locked);
    }
}

// DELAY_RESPs for our requests with the master's identity and a wild
// receiveTimestamp, in place of the master's own: from the start (no delay
// is ever taken, so no time is given) or after the lock (the delay taken
// before stands in). Either way no reading is wrong within its bound.
TEST(SlaveClock, AWildDelayRespNeverMovesTheTimeOutsideItsBound) {
    struct Case {
        const char* name;
        std::uint64_t from_ns;
        std::int64_t error_ns;
        std::optional<PtpTimestamp> forged;
        bool locks;
    };
    const Case cases[] = {
        {"1 s late from the start", 0, 1'000'000'000, std::nullopt, false},
        {"1 s early from the start", 0, -1'000'000'000, std::nullopt, false},
        {"1 s late after the lock", 15 * S, 1'000'000'000, std::nullopt, true},
        {"2^48 - 1 s after the lock", 15 * S, 0, PtpTimestamp{0xFFFF'FFFF'FFFF, 999'999'999}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.masters[0].frequency_ppm = 20;
        s.masters[0].forged_from_ns = c.from_ns;
        s.masters[0].t4_error_ns = c.error_ns;
        s.masters[0].forged_t4 = c.forged;
        s.link = IDLE;
        s.duration_ns = 40 * S;
        Result r = run(s);
        EXPECT_EQ(r.first_locked_ns.has_value(), c.locks);
        bool any_time = std::ranges::any_of(r.reads, [](const Read& x) { return x.error_ns.has_value(); });
        EXPECT_EQ(any_time, c.locks);
        if (any_time) {
            EXPECT_EQ(share_within_bound(r, 0), 1.0);
            EXPECT_LE(abs_error_quantile(r, 1.0, 0), 20'000);
        }
        EXPECT_TRUE(events_of(r, Kind::step).empty());
    }
}

TEST(SlaveClock, AnAsymmetryIsNotSeenButTheAllowanceCoversIt) {
    Scenario s;
    s.link = IDLE;
    s.link.asymmetry_ns = 8'000;  // +4 us offset error
    s.duration_ns = 40 * S;
    Result r = run(s);
    double p50 = abs_error_quantile(r, 0.5, 20 * S);
    EXPECT_NEAR(p50, 4'000, 1'000);
    EXPECT_EQ(share_within_bound(r, 0), 1.0);
}

struct HybridCase {
    const char* name;
    DelayMechanism mechanism;
    double base_delay_ns;
    double asymmetry_ns;
    double mean_error_ns;
    /// Every reading within its bound, or some outside.
    bool within;
    double bound_p50_limit_ns;
};

// A bridge delivers a flooded multicast SYNC to its members one after the
// other and forwards a unicast DELAY_REQ to one port: in hybrid mode the
// master->slave leg is the slower by more than the allowance holds
// (./scripts/clock-accuracy --scenarios hybrid --bridge-members 12: SYNC
// p50 19.5-20.8 us, DELAY_REQ 7.9-8.4 us, the clock 5.3-6.1 us behind). No
// slave sees it, but the offset is off by at most the path delay, which the
// hybrid bound covers; e2e, where both legs are multicast, and a link
// whose delay is below the allowance keep the allowance alone.
TEST(SlaveClock, InHybridModeTheBoundCoversAsymmetryUpToThePathDelay) {
    const std::vector<HybridCase> cases = {
        {"hybrid, flooded SYNC 12 us slower", DelayMechanism::hybrid, 10'000, 12'000, -6'000, true, 13'000},
        {"e2e, the same asymmetry: beyond the allowance", DelayMechanism::e2e, 10'000, 12'000, -6'000, false, 10'000},
        {"hybrid, one link, 2.5 us", DelayMechanism::hybrid, 2'500, 0, 0, true, 6'500},
        {"e2e, one link, 2.5 us", DelayMechanism::e2e, 2'500, 0, 0, true, 6'500},
    };
    for (const HybridCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.options.delay_mechanism = c.mechanism;
        s.link = Link{c.base_delay_ns, 1'000, 1'000, 0, 0, 0, c.asymmetry_ns};
        s.duration_ns = 40 * S;
        Result r = run(s);
        ASSERT_TRUE(r.first_locked_ns.has_value());
        EXPECT_NEAR(mean_error(r, 10 * S), c.mean_error_ns, 1'000);
        EXPECT_EQ(share_within_bound(r, 0) == 1.0, c.within) << share_within_bound(r, 0);
        EXPECT_EQ(share_within_max_error(r, 0), 1.0);
        EXPECT_LE(bound_quantile(r, 0.5, 10 * S), c.bound_p50_limit_ns);
    }
}

TEST(SlaveClock, ListensWithoutAMasterAndGivesNoTime) {
    Scenario s;
    s.masters[0].on_ns = UINT64_MAX;
    s.duration_ns = 5 * S;
    Result r = run(s);
    for (const Read& read : r.reads) {
        EXPECT_EQ(read.state, ClockState::listening);
        EXPECT_EQ(read.bound_ns, UNBOUNDED_NS);
    }
    EXPECT_TRUE(r.events.empty());
}

struct FailoverCase {
    const char* name;
    /// The second master's time against the first's.
    std::uint32_t ahead_ns;
};

// The better master (priority1 10) goes at 20 s and comes back at 40 s. A
// second master on another time is a step at each change.
TEST(SlaveClock, FailsOverToTheOtherMasterAndBack) {
    for (const FailoverCase& c : {FailoverCase{"same time", 0}, FailoverCase{"1 ms ahead", 1'000'000}}) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.masters = {Master{}, Master{}};
        s.masters[0].identity = 0x001122fffe000010;
        s.masters[0].priority1 = 10;
        s.masters[0].off_ns = 20 * S;
        s.masters[1].identity = 0x001122fffe000020;
        s.masters[1].priority1 = 20;
        s.masters[1].start.nanoseconds += c.ahead_ns;
        s.link = IDLE;
        s.duration_ns = 70 * S;
        // The better master comes back as a new run of it: the same clock.
        s.masters.push_back(s.masters[0]);
        s.masters[2].on_ns = 40 * S;
        s.masters[2].off_ns = UINT64_MAX;
        Result r = run(s);
        std::vector<ClockEvent> changes = events_of(r, Kind::master_changed);
        ASSERT_EQ(changes.size(), 3u);
        ASSERT_TRUE(changes[1].master && changes[2].master);
        EXPECT_EQ(changes[1].master->priority1, 20);
        EXPECT_EQ(changes[2].master->priority1, 10);
        EXPECT_EQ(r.reads.back().state, ClockState::locked);
        std::vector<ClockEvent> steps = events_of(r, Kind::step);
        if (c.ahead_ns == 0) {
            EXPECT_GE(share_within_bound(r, 0), 0.99);
            EXPECT_TRUE(steps.empty());
            continue;
        }
        ASSERT_EQ(steps.size(), 2u);
        EXPECT_NEAR(static_cast<double>(steps[0].step_ns), 1e6, 10'000);
        EXPECT_NEAR(static_cast<double>(steps[1].step_ns), -1e6, 10'000);
        EXPECT_LE(abs_error_quantile(r, 1.0, 50 * S), 2'000);
    }
}

struct StepCase {
    const char* name;
    std::int64_t step_ns;
};

TEST(SlaveClock, AStepOfTheMastersTimeIsReportedAndRelockedQuickly) {
    for (const StepCase& c : {StepCase{"+1 ms", 1'000'000}, StepCase{"-200 us", -200'000},
                              StepCase{"+1 s", 1'000'000'000}}) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.link = IDLE;
        s.masters[0].frequency_ppm = 30;
        s.masters[0].step_at_ns = 20 * S;
        s.masters[0].step_ns = c.step_ns;
        s.duration_ns = 40 * S;
        Result r = run(s);
        std::vector<ClockEvent> steps = events_of(r, Kind::step);
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_NEAR(static_cast<double>(steps[0].step_ns), static_cast<double>(c.step_ns), 10'000);
        EXPECT_LE(steps[0].monotonic_ns - s.local_start_ns, 21 * S);
        EXPECT_EQ(read_at(r, 27 * S).state, ClockState::locked);
        EXPECT_LE(abs_error_quantile(r, 1.0, 27 * S), 2'000);
    }
}

struct HoldoverCase {
    const char* name;
    double ppm;
    bool helper;  // the helper goes, not the master
};

// Lost at 30 s for 60 s: the bound grows but stays within 100 us and holds
// the error; the clock locks again once the master (or helper) is back.
TEST(SlaveClock, HoldsOverWithABoundThatContainsTheError) {
    for (const HoldoverCase& c : {HoldoverCase{"master lost, +50 ppm", 50, false},
                                  HoldoverCase{"master lost, -50 ppm", -50, false},
                                  HoldoverCase{"helper down, +50 ppm", 50, true}}) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.link = IDLE;
        s.masters[0].frequency_ppm = c.ppm;
        if (c.helper) {
            s.helper_down = {{30 * S, 90 * S}};
        } else {
            Master later = s.masters[0];
            s.masters[0].off_ns = 30 * S;
            later.on_ns = 90 * S;
            s.masters.push_back(later);
        }
        s.duration_ns = 110 * S;
        Result r = run(s);
        const Read& held = read_at(r, 89 * S);
        EXPECT_EQ(held.state, ClockState::holdover);
        EXPECT_LE(held.bound_ns, 100'000u);
        ASSERT_TRUE(held.error_ns.has_value());
        EXPECT_LE(std::abs(*held.error_ns), static_cast<double>(held.bound_ns));
        EXPECT_EQ(share_within_bound(r, 0), 1.0);
        EXPECT_EQ(r.reads.back().state, ClockState::locked);
        EXPECT_TRUE(events_of(r, Kind::step).empty());
    }
}

// The same master back after 10 s continues the line it left: locked again
// as soon as it qualifies, with no step and no fresh start.
TEST(SlaveClock, TheSameMasterBackContinuesItsLine) {
    Scenario s;
    s.link = IDLE;
    s.masters[0].frequency_ppm = 50;
    Master later = s.masters[0];
    s.masters[0].off_ns = 30 * S;
    later.on_ns = 40 * S;
    s.masters.push_back(later);
    s.duration_ns = 50 * S;
    Result r = run(s);
    EXPECT_EQ(read_at(r, 39 * S).state, ClockState::holdover);
    EXPECT_EQ(read_at(r, 41'500 * MS).state, ClockState::locked);
    EXPECT_LE(abs_error_quantile(r, 1.0, 40 * S), 1'500);
    EXPECT_EQ(share_within_bound(r, 0), 1.0);
    EXPECT_TRUE(events_of(r, Kind::step).empty());
}

struct EdgeCase {
    const char* name;
    PtpTimestamp start;
    std::uint64_t local_start_ns;
};

// 48-bit master seconds near their end, monotonic time across 2^63.
TEST(SlaveClock, WorksAtTheEdgesOfBothTimeScales) {
    const std::vector<EdgeCase> cases = {
        {"seconds near 2^48", {(std::uint64_t{1} << 48) - 100, 999'000'000}, 1'000 * S},
        {"monotonic across 2^63", {1'700'000'000, 0}, (std::uint64_t{1} << 63) - 15 * S},
        {"both", {(std::uint64_t{1} << 48) - 100, 0}, (std::uint64_t{1} << 63) - 15 * S},
        {"master time zero", {0, 0}, 1'000 * S},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.link = IDLE;
        s.masters[0].frequency_ppm = 50;
        s.masters[0].start = c.start;
        s.local_start_ns = c.local_start_ns;
        s.duration_ns = 30 * S;
        Result r = run(s);
        ASSERT_TRUE(r.first_locked_ns.has_value());
        EXPECT_LE(abs_error_quantile(r, 1.0, *r.first_locked_ns, ClockState::locked), 2'000);
        EXPECT_EQ(share_within_bound(r, 0), 1.0);
    }
}

TEST(SlaveClock, ReportsTheMastersTimescaleAndUtcOffset) {
    for (bool ptp : {true, false}) {
        SCOPED_TRACE(ptp ? "PTP" : "ARB");
        SlaveOptions options;
        SlaveClock clock(options, SlaveClock::uniform_draw(1));
        KeptSteps kept;
        ClockIdentity master = clock_identity_from_u64(0x001122fffe334455);
        AnnounceFields f;
        f.grandmaster_identity = master;
        f.current_utc_offset = 37;
        f.clock_class = 6;
        for (std::uint16_t seq = 0; seq < 2; ++seq) {
            std::vector<std::uint8_t> a = build_announce(master, 1, seq, 0, f);
            a[wire::FLAG_FIELD_AT + 1] = static_cast<std::uint8_t>(
                wire::FLAG_UTC_OFFSET_VALID | (ptp ? wire::FLAG_PTP_TIMESCALE : 0) |
                wire::FLAG_LEAP_61);
            a[wire::LOG_MESSAGE_INTERVAL_AT] = 0;
            kept.keep(clock.on_packet(PacketFrame{true, 2, (seq + 1) * S, a}, (seq + 1) * S));
        }
        const ClockSnapshot& snap = clock.snapshot();
        ASSERT_TRUE(snap.has_master);
        EXPECT_EQ(snap.master.port_identity, (PortIdentity{master, 1}));
        EXPECT_EQ(snap.master.interface_index, 2);
        EXPECT_EQ(snap.master.clock_class, 6);
        EXPECT_EQ(snap.master.utc_offset, 37);
        EXPECT_TRUE(snap.master.utc_offset_valid);
        EXPECT_TRUE(snap.master.leap61);
        EXPECT_FALSE(snap.master.leap59);
        EXPECT_EQ(snap.master.timescale, ptp ? Timescale::ptp : Timescale::arbitrary);
        std::optional<PtpTime> utc = snap.utc({1'700'000'037, 5});
        EXPECT_EQ(utc, ptp ? std::optional<PtpTime>(PtpTime{1'700'000'000, 5}) : std::nullopt);
        std::vector<ClockEvent> events = kept.take_events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, Kind::master_changed);
        EXPECT_EQ(events[1].kind, Kind::state_changed);
        EXPECT_EQ(events[1].new_state, ClockState::locking);
    }
}

// The clock asks for the next on_time at the DELAY_REQ's moment and at the
// master's announce timeout.
TEST(SlaveClock, DeadlinesCoverTheRequestAndTheAnnounceTimeout) {
    SlaveClock clock(SlaveOptions{}, [](std::uint64_t interval) { return interval / 2; });
    KeptSteps kept;
    ClockIdentity master = clock_identity_from_u64(0x001122fffe334455);
    kept.keep(clock.on_helper_started(clock_identity_from_u64(0x02aabbfffeccddee), 0));
    // Only the search for a master: 3 of the port's own announce intervals (2 s).
    EXPECT_EQ(clock.next_deadline(), 6 * S);
    AnnounceFields f;
    f.grandmaster_identity = master;
    for (std::uint16_t seq = 0; seq < 2; ++seq) {
        std::vector<std::uint8_t> a = build_announce(master, 1, seq, 0, f);
        a[wire::LOG_MESSAGE_INTERVAL_AT] = 0;
        kept.keep(clock.on_packet(PacketFrame{true, 0, (seq + 1) * S, a}, (seq + 1) * S));
    }
    EXPECT_EQ(clock.next_deadline(), 5 * S + 1);  // 3 intervals after the last
    std::vector<std::uint8_t> sync = build_sync(master, 1, 0, 0, {100, 0});
    sync[wire::FLAG_FIELD_AT] = 0;  // one-step
    kept.keep(clock.on_packet(PacketFrame{false, 0, 2 * S + 100 * MS, sync}, 2 * S + 100 * MS));
    // No DELAY_REQ interval known yet: the moment is drawn within the SYNC's
    // (2^0 s), here half of it.
    EXPECT_TRUE(kept.take_outgoing().empty());
    EXPECT_EQ(clock.next_deadline(), 2 * S + 600 * MS);
    kept.keep(clock.on_time(2 * S + 600 * MS));
    EXPECT_EQ(kept.take_outgoing().size(), 1u);
    kept.keep(clock.on_time(5 * S + 1));
    EXPECT_EQ(clock.snapshot().has_master, true);
    std::vector<ClockEvent> events = kept.take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Kind::state_changed);
    EXPECT_EQ(events.back().new_state, ClockState::listening);
    // Listening again: the search's next look, once, and nothing after it.
    // The lost master is forgotten by then: nothing was heard.
    EXPECT_EQ(clock.next_deadline(), 11 * S + 1);
    kept.keep(clock.on_time(11 * S + 1));
    EXPECT_EQ(clock.next_deadline(), std::nullopt);
    events = kept.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::no_master);
}

}  // namespace
}  // namespace mivo_ptp::simulation
