// The snapshot's arithmetic (time, bound, UTC) at the edges of both time
// scales, and the snapshot cell under concurrent readers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "mivo_ptp/clock_types.hpp"
#include "model/snapshot_cell.hpp"

namespace mivo_ptp {
namespace {

// Checks a snapshot's conversion from local monotonic time to the master's time first against
// hand-computed cases, then against an independent 128-bit calculation over a grid of rates,
// elapsed times and bases. Further tests take the values derived from that mapping: the signed
// offset, the error bound that grows with distance from the base, and UTC, including when each is
// absent. The last test has one thread publish numbered snapshots while others read them, each
// reader rebuilding the expected contents from the generation it saw. The helpers build snapshots
// by value, so only that last test shares state between threads.
constexpr std::int64_t SECONDS_48 = std::int64_t{1} << 48;

// Sets only the state and the mapping; the bound terms and the master keep their defaults, so a
// test that needs them fills them in afterwards.
ClockSnapshot mapped(std::uint64_t base_monotonic, PtpTime base_time, double ppb) {
    ClockSnapshot s;
    s.state = ClockState::locked;
    s.mapped = true;
    s.base_monotonic_ns = base_monotonic;
    s.base_time = base_time;
    s.frequency_ppb = ppb;
    return s;
}

struct AtCase {
    const char* name;
    ClockSnapshot snapshot;
    std::uint64_t monotonic_ns;
    PtpTime expected;
};

TEST(ClockSnapshot, MapsMonotonicTimeToTheMastersTime) {
    // A rate in ppb adds that many nanoseconds per elapsed second: +50'000 ppb over 1 s turns 100
    // s into 101 s and 50'000 ns. In the 2^63 case the correction is about 922'337'203'685'478 ns,
    // which takes the sum past INT64_MAX, so signed 64-bit nanoseconds could not hold it.
    const std::vector<AtCase> cases = {
        {"at the base", mapped(1'000, {100, 5}, 0), 1'000, {100, 5}},
        {"one second on, 0 ppm", mapped(1'000, {100, 5}, 0), 1'000'001'000, {101, 5}},
        {"one second on, +50 ppm", mapped(0, {100, 0}, 50'000), 1'000'000'000, {101, 50'000}},
        {"one second on, -50 ppm", mapped(0, {100, 0}, -50'000), 1'000'000'000, {100, 999'950'000}},
        {"before the base", mapped(2'000'000'000, {100, 0}, 0), 1'500'000'000, {99, 500'000'000}},
        {"nanoseconds carry", mapped(0, {7, 999'999'999}, 0), 1, {8, 0}},
        {"seconds past 2^48", mapped(0, {SECONDS_48 - 1, 500'000'000}, 0), 1'000'000'000,
         {SECONDS_48, 500'000'000}},
        {"monotonic across 2^63", mapped((std::uint64_t{1} << 63) - 1, {10, 0}, 0),
         (std::uint64_t{1} << 63) + 999'999'999, {11, 0}},
        {"monotonic at 2^64 - 1", mapped(UINT64_MAX - 2'000'000'000, {10, 0}, 0), UINT64_MAX,
         {12, 0}},
        {"2^63 ns after the base, +100 ppm", mapped(0, {0, 0}, 100'000),
         std::uint64_t{INT64_MAX}, {9'224'294'374, 58'461'285}},
        {"master time before zero", mapped(1'000'000'000, {0, 0}, 0), 0, {-1, 0}},
    };
    for (const AtCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClockReading r = c.snapshot.at(c.monotonic_ns);
        EXPECT_EQ(r.time, c.expected);
        EXPECT_EQ(r.state, ClockState::locked);
    }
}

// The time in 128-bit arithmetic with the library's rounding: what at()
// gives on its 64-bit path as on its wide one.
PtpTime wide_reference(const ClockSnapshot& s, std::uint64_t monotonic_ns) {
    __extension__ typedef __int128 Wide;
    // The unsigned subtraction wraps modulo 2^64 and the cast makes it a signed distance, so a
    // time before the base gives a negative value: 1.5 s read against a base of 2 s is
    // -500'000'000.
    auto elapsed = static_cast<std::int64_t>(monotonic_ns - s.base_monotonic_ns);
    // The first operand must be wide before the multiplication: 2^48 seconds are about 2.8e23 ns,
    // far beyond 64 bits.
    Wide ns = Wide{s.base_time.seconds} * 1'000'000'000 + s.base_time.nanoseconds + elapsed +
              std::llround(static_cast<double>(elapsed) * s.frequency_ppb * 1e-9);
    Wide seconds = ns / 1'000'000'000, rest = ns % 1'000'000'000;
    // Division truncates toward zero, but nanoseconds must lie in 0..999'999'999. A total of -1 ns
    // gives seconds 0 and rest -1, which becomes -1 s and 999'999'999 ns.
    if (rest < 0) {
        rest += 1'000'000'000;
        --seconds;
    }
    return {static_cast<std::int64_t>(seconds), static_cast<std::uint32_t>(rest)};
}

TEST(ClockSnapshot, GivesTheWideArithmeticsTimeForEveryElapsedTimeAndRate) {
    // Half-ppb rates put the correction at or next to half a nanosecond after one second, where a
    // different rounding would show.
    const std::vector<double> rates = {0, 0.5, -0.5, 1.5, 12.5, -12.5, 50'000, -99'999.999, 1e6};
    const std::vector<std::int64_t> elapsed = {0, 1, -1, 999'999'999, -999'999'999, 1'000'000'000,
                                               -1'000'000'001, 3'600'000'000'123, -86'400'000'000'007,
                                               (std::int64_t{1} << 61) - 1, -(std::int64_t{1} << 61) + 1,
                                               std::int64_t{1} << 61, INT64_MAX, INT64_MIN};
    for (double ppb : rates) {
        for (std::int64_t e : elapsed) {
            for (PtpTime base : {PtpTime{100, 5}, PtpTime{0, 999'999'999}, PtpTime{SECONDS_48, 0}}) {
                ClockSnapshot s = mapped(1'000'000, base, ppb);
                // A negative e wraps when cast, and the sum may wrap below zero: e =
                // -1'000'000'001 on the base of 1'000'000 gives 2^64 - 999'000'001. Subtracting
                // the base again yields e.
                std::uint64_t at = s.base_monotonic_ns + static_cast<std::uint64_t>(e);
                SCOPED_TRACE(testing::Message() << ppb << " ppb, " << e << " ns, base " << base.seconds);
                EXPECT_EQ(s.at(at).time, wide_reference(s, at));
            }
        }
    }
}

TEST(ClockSnapshot, GivesTheOffsetOfTheMastersTimeHeldTo64Bits) {
    EXPECT_EQ(mapped(1'000, {2, 500}, 0).offset_ns(1'000), 2'000'000'500 - 1'000);
    EXPECT_EQ(mapped(5'000, {0, 0}, 0).offset_ns(5'000), -5'000);
    // The offset is taken at the time asked for, not at the base: at 5'000 the master's time has
    // also advanced to 5'000, leaving 0.
    EXPECT_EQ(mapped(0, {0, 0}, 0).offset_ns(5'000), 0);
    // 2^48 s in nanoseconds does not fit in 64 bits, so the result saturates instead of wrapping.
    EXPECT_EQ(mapped(0, {SECONDS_48, 0}, 0).offset_ns(0), INT64_MAX);
    EXPECT_EQ(ClockSnapshot{}.offset_ns(0), std::nullopt);
}

TEST(ClockSnapshot, TheBoundGrowsWithTheTimeSinceTheBase) {
    ClockSnapshot s = mapped(0, {100, 0}, 0);
    s.allowance_ns = 5'000;
    s.offset_bound_ns = 300;
    s.frequency_bound_ppb = 30;
    s.wander_ppb_per_s = 5;
    struct Case {
        std::uint64_t at;
        std::uint64_t bound;
    };
    // 5000 + 300 + 30 * dt + 2.5 * dt^2 (ns, dt in s).
    for (Case c : {Case{0, 5'300}, Case{1'000'000'000, 5'333}, Case{60'000'000'000, 16'100}}) {
        SCOPED_TRACE(c.at);
        EXPECT_NEAR(static_cast<double>(s.at(c.at).bound_ns), static_cast<double>(c.bound), 1);
    }
    // After about 9.2e9 s the quadratic term alone is some 2e20 ns, more than 64 bits hold. The
    // bound stops one below UNBOUNDED_NS, so a mapped snapshot is never mistaken for one without a
    // mapping.
    EXPECT_EQ(s.at(UINT64_MAX / 2).bound_ns, UNBOUNDED_NS - 1);
}

TEST(ClockSnapshot, WithoutAMappingThereIsNoTime) {
    ClockSnapshot s;
    s.state = ClockState::locking;
    ClockReading r = s.at(123);
    EXPECT_EQ(r.bound_ns, UNBOUNDED_NS);
    EXPECT_EQ(r.time, PtpTime{});
    EXPECT_EQ(r.utc, std::nullopt);
    EXPECT_EQ(r.state, ClockState::locking);
}

// Each condition is switched off alone and restored before the next, so every nullopt is down to a
// single cause.
TEST(ClockSnapshot, UtcOnlyForAPtpTimescaleWithAValidOffset) {
    ClockSnapshot s = mapped(0, {0, 0}, 0);
    s.has_master = true;
    s.master.utc_offset = 37;
    s.master.utc_offset_valid = true;
    s.master.timescale = Timescale::ptp;
    EXPECT_EQ(s.utc({1'000'000'037, 9}), (PtpTime{1'000'000'000, 9}));
    // The reading carries it beside the PTP time.
    ClockReading reading = s.at(5);
    EXPECT_EQ(reading.utc, s.utc(reading.time));
    // Stops the test here if the value is absent, as the next line dereferences it.
    ASSERT_TRUE(reading.utc.has_value());
    EXPECT_EQ(reading.time.seconds - reading.utc->seconds, 37);
    s.master.utc_offset_valid = false;
    EXPECT_EQ(s.at(5).utc, std::nullopt);
    EXPECT_EQ(s.utc({1'000'000'037, 9}), std::nullopt);
    s.master.utc_offset_valid = true;
    s.master.timescale = Timescale::arbitrary;
    EXPECT_EQ(s.utc({1'000'000'037, 9}), std::nullopt);
    s.master.timescale = Timescale::ptp;
    s.has_master = false;
    EXPECT_EQ(s.utc({1'000'000'037, 9}), std::nullopt);
}

TEST(ClockSnapshot, NamesItsStates) {
    EXPECT_EQ(clock_state_name(ClockState::listening), "listening");
    EXPECT_EQ(clock_state_name(ClockState::locking), "locking");
    EXPECT_EQ(clock_state_name(ClockState::locked), "locked");
    EXPECT_EQ(clock_state_name(ClockState::holdover), "holdover");
    EXPECT_EQ(timescale_name(Timescale::ptp), "PTP");
    EXPECT_EQ(timescale_name(Timescale::arbitrary), "ARB");
}

// Every field of snapshot n is derived from n: a reader that sees fields
// of two publications has a torn snapshot.
ClockSnapshot numbered(std::uint64_t n) {
    ClockSnapshot s;
    s.generation = n;
    // The remainders keep derived values legal for their fields, while the shifts below let narrow
    // fields carry higher bits of n. For n = 5 the snapshot is mapped with base 15 and has no
    // master.
    s.state = static_cast<ClockState>(n % 4);
    s.mapped = n % 2 == 1;
    s.base_monotonic_ns = n * 3;
    s.base_time = {static_cast<std::int64_t>(n), static_cast<std::uint32_t>(n % 1'000'000'000)};
    s.frequency_ppb = static_cast<double>(n);
    s.allowance_ns = static_cast<double>(n) + 1;
    s.offset_bound_ns = static_cast<double>(n) + 2;
    s.frequency_bound_ppb = static_cast<double>(n) + 3;
    s.wander_ppb_per_s = static_cast<double>(n) + 4;
    s.has_master = n % 3 == 0;
    s.master.port_identity.port_number = static_cast<std::uint16_t>(n);
    s.master.grandmaster_identity.fill(static_cast<std::uint8_t>(n));
    s.master.utc_offset = static_cast<std::int16_t>(n % 1000);
    s.master.steps_removed = static_cast<std::uint16_t>(n >> 16);
    s.master.time_source = static_cast<std::uint8_t>(n >> 8);
    return s;
}

// Takes the generation as the truth and rebuilds the rest from it: generation 6 beside a frequency
// of 7 fails.
bool consistent(const ClockSnapshot& s) {
    ClockSnapshot expected = numbered(s.generation);
    return s.state == expected.state && s.mapped == expected.mapped &&
           s.base_monotonic_ns == expected.base_monotonic_ns && s.base_time == expected.base_time &&
           s.frequency_ppb == expected.frequency_ppb && s.allowance_ns == expected.allowance_ns &&
           s.offset_bound_ns == expected.offset_bound_ns &&
           s.frequency_bound_ppb == expected.frequency_bound_ppb &&
           s.wander_ppb_per_s == expected.wander_ppb_per_s && s.has_master == expected.has_master &&
           s.master == expected.master;
}

TEST(SnapshotCell, ReadersNeverSeeATornSnapshot) {
    constexpr std::uint64_t PUBLICATIONS = 300'000;
    constexpr int READERS = 3;
    SnapshotCell cell;
    EXPECT_EQ(cell.read().generation, 0u);
    // Published before the readers start, since consistent() only holds for contents made by
    // numbered().
    cell.publish(numbered(0));
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> torn{0};
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> backwards{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < READERS; ++i) {
        readers.emplace_back([&] {
            std::uint64_t last = 0;
            std::uint64_t n = 0;
            while (!done.load(std::memory_order_acquire)) {
                ClockSnapshot s = cell.read();
                torn += consistent(s) ? 0 : 1;
                // An equal generation is fine, as a reader may see the same publication twice;
                // only a smaller one counts.
                backwards += s.generation < last ? 1 : 0;
                last = s.generation;
                ++n;
            }
            reads += n;
        });
    }
    for (std::uint64_t n = 1; n <= PUBLICATIONS; ++n) {
        cell.publish(numbered(n));
    }
    // Set after the last publication, so readers keep running throughout the writes.
    done.store(true, std::memory_order_release);
    // The threads hold references to this function's locals, so they must end before the counters
    // are judged and the locals go away.
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(backwards.load(), 0u);
    // Without at least one read the two zero counts above would prove nothing.
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(cell.read().generation, PUBLICATIONS);
    EXPECT_TRUE(consistent(cell.read()));
}

}  // namespace
}  // namespace mivo_ptp
