// The library clock's values: its state, PTP time as seconds and nanoseconds,
// the master it follows, and the snapshot an application reads the time
// from. A snapshot is a few numbers the slave publishes after each SYNC
// (a mapping from CLOCK_MONOTONIC to the master's time, with the terms of
// its error bound); reading it is arithmetic only, so any thread can call
// at() at any rate without a lock, an allocation or a system call.
//
// The error bound at monotonic time m, dt = m - base seconds after the
// snapshot's base:
//     bound = allowance + k * (offset_sigma + frequency_sigma * |dt|)
//             + wander / 2 * dt^2
// allowance covers what the slave cannot observe (path asymmetry and stamp
// bias: one-way errors look like an offset); the k-sigma terms are the
// statistical error of the estimated line (k = the confidence in sigmas,
// 3 by default: 99.7 % for normal errors); the wander term is a drift of the
// frequency itself (ppb per second), which dominates a long holdover. The
// bound never exceeds the maximum error below.
//
// Beside the bound a reading carries
//     expected error = expected_offset + expected_frequency * |dt|
//                      + wander / 2 * dt^2
// one standard error of the estimate (what the selection of packets may
// leave included, the allowance not), and
//     maximum error = max_offset + frequency_bound * |dt| + wander / 2 * dt^2
// which rests on causality rather than statistics: a packet cannot arrive
// before it is sent, so whatever the asymmetry the offset is off by at most
// half the round trip of the packets the estimate rests on (the path
// delay), plus the stamps' bias (the allowance) and the line's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp {

/// listening: no master (and nothing to hold over from); locking: a master
/// is followed but the lock criteria (slave_clock.hpp) are not met yet;
/// locked: they are; holdover: the master was lost or the helper is down,
/// and the time runs on from the last frequency with a growing bound.
enum class ClockState : std::uint8_t { listening, locking, locked, holdover };

/// "listening", "locking", "locked", "holdover".
std::string_view clock_state_name(ClockState state);

/// From the ANNOUNCE's PTP_TIMESCALE flag (flagField 0x0008).
enum class Timescale : std::uint8_t { ptp, arbitrary };

/// "PTP", "ARB".
std::string_view timescale_name(Timescale timescale);

/// How the path delay to the master is measured. e2e: DELAY_REQ and
/// DELAY_RESP by multicast; hybrid: the same exchange by unicast with the
/// master followed (multicast again when it does not answer); p2p: the peer
/// delay to the neighbour towards the master.
enum class DelayMechanism : std::uint8_t { e2e, hybrid, p2p };

/// "e2e", "hybrid", "p2p".
std::string_view delay_mechanism_name(DelayMechanism mechanism);

/// PTP (or arbitrary-timescale) time. Seconds are 64-bit and signed, so the
/// master's 48-bit seconds and any arithmetic on them never overflow.
struct PtpTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // 0..999'999'999
    friend bool operator==(const PtpTime&, const PtpTime&) = default;
    friend auto operator<=>(const PtpTime&, const PtpTime&) = default;
};

/// The master followed, from its latest ANNOUNCE.
struct MasterInfo {
    PortIdentity port_identity;
    ClockIdentity grandmaster_identity{};
    std::uint8_t domain = 0;
    std::uint8_t interface_index = 0;  // helper interface position
    std::int16_t utc_offset = 0;
    bool utc_offset_valid = false;
    bool leap61 = false, leap59 = false;
    Timescale timescale = Timescale::arbitrary;
    std::uint8_t priority1 = 0, clock_class = 0, clock_accuracy = 0, priority2 = 0;
    std::uint16_t offset_scaled_log_variance = 0, steps_removed = 0;
    std::uint8_t time_source = 0;
    friend bool operator==(const MasterInfo&, const MasterInfo&) = default;
};

/// No bound can be given: no time is known yet.
inline constexpr std::uint64_t UNBOUNDED_NS = UINT64_MAX;

struct ClockReading {
    PtpTime time;
    /// Error bound at the snapshot's confidence; UNBOUNDED_NS (and time
    /// zero) while no time is known.
    std::uint64_t bound_ns = 0;
    ClockState state = ClockState::listening;
    /// `time` as UTC (ClockSnapshot::utc()): when a time is known, the
    /// master's timescale is PTP and its UTC offset valid; else nullopt.
    std::optional<PtpTime> utc{};
    /// Expected and maximum error (see the top of this file); UNBOUNDED_NS
    /// while no time is known.
    std::uint64_t expected_error_ns = 0;
    std::uint64_t max_error_ns = 0;
};

/// One direction of the path as the estimate saw it over its window, for
/// an operator to tell a loaded network from a broken one. A slave sees only
/// round trips: each direction's floor is taken as half the round trip's.
struct PathQuality {
    /// The delays have a floor and the packets near it are used; otherwise
    /// the average of all but the outliers.
    bool floor_found = false;
    /// The one-way delay of the fastest packets (the path delay), ns.
    double floor_ns = 0;
    /// How far above the floor the median and the 99th percentile of the
    /// packets' delays lie: the queueing, ns.
    double queueing_p50_ns = 0;
    double queueing_p99_ns = 0;
    /// Share of the window's packets the estimate uses, 0..1.
    double share_used = 0;
    friend bool operator==(const PathQuality&, const PathQuality&) = default;
};

/// Trivially copyable; what the slave publishes for readers.
struct ClockSnapshot {
    /// Counts publications, so that a reader can tell a new snapshot.
    std::uint64_t generation = 0;
    ClockState state = ClockState::listening;
    /// A mapping is known (base_* and the bound terms hold).
    bool mapped = false;
    /// The master time base_time corresponds to local monotonic base_monotonic_ns.
    std::uint64_t base_monotonic_ns = 0;
    PtpTime base_time;
    /// The master's clock gains this many ns per second of monotonic time.
    double frequency_ppb = 0;
    /// The bound's terms (see the top of this file), k applied already.
    double allowance_ns = 0;
    double offset_bound_ns = 0;
    double frequency_bound_ppb = 0;
    double wander_ppb_per_s = 0;
    /// `master` holds the master followed (or, in holdover, the one lost).
    bool has_master = false;
    MasterInfo master;
    /// The terms of the expected and the maximum error (see the top).
    double expected_offset_ns = 0;
    double expected_frequency_ppb = 0;
    double max_offset_ns = 0;
    /// The network: master to slave (SYNC), slave to master (DELAY_REQ, or
    /// the peer delay's link).
    PathQuality to_slave;
    PathQuality to_master;

    /// Pure arithmetic on the snapshot: no system call, no allocation.
    ClockReading at(std::uint64_t monotonic_ns) const noexcept;
    /// The master's time minus `monotonic_ns` there, ns, held to 64 bits;
    /// nullopt without a mapping. What a single exchange's offset is
    /// compared with.
    std::optional<std::int64_t> offset_ns(std::uint64_t monotonic_ns) const noexcept;
    /// `ptp` minus the master's UTC offset; nullopt when the timescale is
    /// arbitrary (an ARB master's time has no relation to UTC), there is no
    /// master, or its UTC offset is not marked valid. Leap seconds are not
    /// smeared: a reading during an inserted second repeats the previous one.
    std::optional<PtpTime> utc(const PtpTime& ptp) const noexcept;
};

static_assert(std::is_trivially_copyable_v<ClockSnapshot>);

}  // namespace mivo_ptp
