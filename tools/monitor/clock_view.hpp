// What the monitor shows of the library clock beside each exchange and in
// its summary: the exchange's offset against the clock's estimate (a small
// number, where the raw offset is the master's whole time minus monotonic
// time), the clock's state and bound, the master it follows.
#pragma once

#include <cstdint>
#include <optional>

#include "mivo_ptp/clock_types.hpp"
#include "slave_units.hpp"

namespace mivo_ptp_monitor {

struct ClockView {
    /// The clock's estimate of master time minus monotonic time at the
    /// exchange's t2; nullopt before the clock has one.
    std::optional<std::int64_t> estimate_offset_ns;
    /// The exchange's offset minus the estimate's.
    std::optional<std::int64_t> offset_from_estimate_ns;
    mivo_ptp::ClockState state = mivo_ptp::ClockState::listening;
    /// nullopt while unbounded.
    std::optional<std::uint64_t> bound_ns;
};

ClockView view_of(const mivo_ptp::ClockSnapshot& snapshot, const slave::Measurement& measurement);
/// The state and bound alone, at a local time (a peer delay has no offset).
ClockView view_at(const mivo_ptp::ClockSnapshot& snapshot, std::uint64_t local_ns);

/// The network as the clock's estimate saw it over its window, per
/// direction: what tells an operator a loaded network (a floor, queueing
/// above it, a small share used) from a broken one.
struct PathView {
    /// Master to slave: the SYNCs.
    mivo_ptp::PathQuality to_slave;
    /// Slave to master: the DELAY_REQs, or in p2p the peer delay's link.
    mivo_ptp::PathQuality to_master;
    bool peer_delay = false;
    friend bool operator==(const PathView&, const PathView&) = default;
};

/// nullopt while the snapshot has no mapping (nothing estimated yet).
std::optional<PathView> path_of(const mivo_ptp::ClockSnapshot& snapshot, bool peer_delay);

/// The clock at the end of a run.
struct ClockSummary {
    mivo_ptp::ClockState state = mivo_ptp::ClockState::listening;
    std::optional<std::uint64_t> bound_ns;
    std::optional<mivo_ptp::MasterInfo> master;
    std::optional<PathView> path;
};

ClockSummary summary_of(const mivo_ptp::ClockSnapshot& snapshot, std::uint64_t monotonic_ns,
                        bool peer_delay = false);

}  // namespace mivo_ptp_monitor
