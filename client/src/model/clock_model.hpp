// The library clock's model: what the slave port decides (the master
// followed, each SYNC's precise time, completed exchanges, or in p2p mode
// the peer delay port's link delays instead of the exchanges) goes in; the
// states, the events and the snapshot come out (the rules: slave_clock.hpp
// and clock_types.hpp). SlaveClock, the one composition of the slave, feeds
// it; nothing else does.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "model/estimator.hpp"
#include "mivo_ptp/clock_events.hpp"
#include "mivo_ptp/clock_types.hpp"
#include "slave/peer_delay.hpp"
#include "slave/slave_port.hpp"
#include "mivo_ptp/slave_options.hpp"

namespace mivo_ptp {

class ClockModel {
public:
    explicit ClockModel(const SlaveOptions& options);

    /// What the slave made of one message or moment; `slave` holds the
    /// masters' ANNOUNCE data.
    void on_step(const slave::Step& step, const slave::SlavePort& slave, std::uint64_t now_ns);
    void on_measurement(const slave::Measurement& measurement, std::uint64_t now_ns);
    /// A peer delay of the link towards the master (p2p): the path delay
    /// that the exchanges give in e2e.
    void on_link_delay(const peer_delay::Measured& measured, std::uint64_t now_ns);
    void on_helper_stopped(std::uint64_t now_ns);

    std::vector<ClockEvent> take_events();
    const ClockSnapshot& snapshot() const noexcept { return snapshot_; }
    /// The estimate behind the snapshot, once there is one.
    const std::optional<clock_estimate::Estimate>& estimate() const noexcept {
        return estimator_.estimate();
    }

private:
    void on_master(const std::optional<slave::Master>& chosen, const slave::SlavePort& slave,
                   std::uint64_t now_ns);
    void on_sync(const slave::SyncTime& sync, std::uint64_t now_ns);
    void take_step(std::uint64_t now_ns);
    /// How far a SYNC may lie from the line, ahead (early) or behind.
    double gate(std::uint64_t local_ns, bool early) const;
    bool step_confirmed() const;
    bool cover_held_back();
    void note_stranger(const slave::SyncTime& sync, double deviation, std::uint64_t now_ns);
    void forget_strangers(std::uint64_t local_ns);
    void check_conflict(std::uint64_t local_ns, std::uint64_t now_ns);
    void publish(std::uint64_t now_ns);
    /// What the bound holds beyond the allowance for an asymmetry that the
    /// delay mechanism makes likely.
    double beyond_allowance(double delay) const;
    ClockState fitted_state(const clock_estimate::Estimate& e) const;
    void set_state(ClockState state, std::uint64_t now_ns);
    void lose(std::uint64_t now_ns);

    SlaveOptions options_;
    clock_estimate::ClockEstimator estimator_;
    ClockSnapshot snapshot_;
    std::vector<ClockEvent> events_;
    /// SYNCs beyond the bound, in a row, with their deviations.
    std::vector<std::pair<slave::SyncTime, double>> beyond_;
    /// Held-back SYNCs of the last CONFLICT_WINDOW_NS that another time
    /// would explain (ahead, or later than any queue), with their
    /// deviations; whether a SYNC within the gate came among them; the end
    /// of the spell of the last time_conflict.
    std::vector<std::pair<std::uint64_t, double>> strangers_;
    bool own_among_strangers_ = false;
    std::uint64_t conflict_spell_until_ = 0;
    /// The offset terms as the line gives them, how far they are widened
    /// for a run of SYNCs held back, and how far before the lock the causal
    /// limits widen them beyond the line's.
    double line_offset_bound_ns_ = 0;
    double line_max_offset_ns_ = 0;
    double widened_ns_ = 0;
    double causal_excess_ns_ = 0;
    /// A new master's first line is still to be compared with the old mapping.
    bool compare_first_line_ = false;
};

}  // namespace mivo_ptp
