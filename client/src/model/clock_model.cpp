// The clock model turns what the end-to-end slave decides (which master,
// which SYNCs and exchanges) and the estimator's line into states, events
// and the snapshot readers take. The rules it adds:
//  - a SYNC whose offset lies beyond the bound is held back; when
//    step_confirmations of them in a row lie on one side and agree with each
//    other within the bound, the master's time has stepped: the estimate
//    starts again from them (a re-lock in seconds) instead of slewing the
//    line over a whole window; a lone late SYNC is simply dropped;
//  - a new master starts a new estimate, while the old mapping is kept (in
//    state locking, its bound growing) until the new one has a line; if the
//    two disagree by more than the old bound that is reported as a step;
//  - losing the master or the helper keeps the mapping: holdover; the same
//    master heard again continues the line it left (in the simulation:
//    locked again 0.1 s after it qualifies, against 4 s for a new start).
#include "model/clock_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "model/estimator.hpp"
#include "slave/masters.hpp"
#include "slave/message.hpp"
#include "slave/slave_port.hpp"

namespace mivo_ptp {
namespace {

__extension__ typedef __int128 Wide;

/// A frequency not yet measured: the tolerance of two free-running
/// oscillators of +-100 ppm each.
constexpr double UNMEASURED_FREQUENCY_PPB = 200'000;

Wide wide_ns(const PtpTime& t) { return Wide{t.seconds} * 1'000'000'000 + t.nanoseconds; }

MasterInfo master_info(const masters::Heard& h) {
    MasterInfo m;
    m.port_identity = h.port_identity;
    m.grandmaster_identity = h.announce.grandmaster_identity;
    m.domain = h.domain;
    m.interface_index = h.interface_index;
    m.utc_offset = h.announce.current_utc_offset;
    m.utc_offset_valid = (h.flag_field & wire::FLAG_UTC_OFFSET_VALID) != 0;
    m.leap61 = (h.flag_field & wire::FLAG_LEAP_61) != 0;
    m.leap59 = (h.flag_field & wire::FLAG_LEAP_59) != 0;
    m.timescale = (h.flag_field & wire::FLAG_PTP_TIMESCALE) != 0 ? Timescale::ptp
                                                                     : Timescale::arbitrary;
    m.priority1 = h.announce.grandmaster_priority_1;
    m.clock_class = h.announce.clock_class;
    m.clock_accuracy = h.announce.clock_accuracy;
    m.priority2 = h.announce.grandmaster_priority_2;
    m.offset_scaled_log_variance = h.announce.offset_scaled_log_variance;
    m.steps_removed = h.announce.steps_removed;
    m.time_source = h.announce.time_source;
    return m;
}

ClockEvent make_event(ClockEvent::Kind kind, std::uint64_t now_ns) {
    ClockEvent e{};
    e.kind = kind;
    e.monotonic_ns = now_ns;
    return e;
}

clock_estimate::Options estimator_options(const ClockModelOptions& model) {
    clock_estimate::Options o;
    o.window_samples = model.window_samples;
    o.window_ns = model.window_ns;
    o.filter = model.filter;
    return o;
}

}  // namespace

ClockModel::ClockModel(const SlaveOptions& options)
    : options_(options), estimator_(estimator_options(options.model)) {}

void ClockModel::set_state(ClockState state, std::uint64_t now_ns) {
    if (state == snapshot_.state) {
        return;
    }
    ClockEvent e = make_event(ClockEvent::Kind::state_changed, now_ns);
    e.old_state = snapshot_.state;
    e.new_state = state;
    snapshot_.state = state;
    ++snapshot_.generation;
    events_.push_back(std::move(e));
}

void ClockModel::on_helper_stopped(std::uint64_t now_ns) { lose(now_ns); }

void ClockModel::lose(std::uint64_t now_ns) {
    beyond_.clear();
    set_state(snapshot_.mapped ? ClockState::holdover : ClockState::listening, now_ns);
}

void ClockModel::on_master(const std::optional<slave::Master>& chosen,
                           const slave::SlavePort& slave, std::uint64_t now_ns) {
    ClockEvent e = make_event(ClockEvent::Kind::master_changed, now_ns);
    // The master held over from, heard again, or the one followed now on
    // another interface (masters.hpp) continues its line: the gate in
    // on_sync tells whether its time moved meanwhile.
    bool returning = chosen && snapshot_.has_master &&
                     snapshot_.master.port_identity == chosen->port_identity &&
                     estimator_.estimate();
    if (chosen) {
        const masters::Heard* heard = slave.masters().find(chosen->port_identity, options_.domain);
        e.master = heard != nullptr ? master_info(*heard) : MasterInfo{};
        snapshot_.has_master = true;
        snapshot_.master = *e.master;
        ++snapshot_.generation;
    }
    events_.push_back(std::move(e));
    beyond_.clear();
    // A lost master's line stays for its return; another master starts anew.
    if (chosen && !returning) {
        estimator_.reset();
        compare_first_line_ = snapshot_.mapped;
    }
    if (chosen) {
        set_state(ClockState::locking, now_ns);
    } else {
        lose(now_ns);
    }
}

void ClockModel::on_step(const slave::Step& step, const slave::SlavePort& slave,
                         std::uint64_t now_ns) {
    if (step.master_chosen || step.master_lost) {
        on_master(step.master_chosen, slave, now_ns);
    }
    const std::optional<slave::Master>& master = slave.master();
    if (step.heard && master && step.heard->port_identity == master->port_identity &&
        step.heard->domain == options_.domain) {
        snapshot_.master = master_info(*step.heard);
        ++snapshot_.generation;
    }
    if (step.measurement) {
        on_measurement(*step.measurement, now_ns);
    }
    if (step.sync) {
        on_sync(*step.sync, now_ns);
    }
}

void ClockModel::on_measurement(const slave::Measurement& m, std::uint64_t now_ns) {
    estimator_.add_exchange(m.exchange.t3, m.exchange.t4, m.exchange.resp_correction);
    if (estimator_.estimate()) {
        publish(now_ns);
    }
}

void ClockModel::on_link_delay(const peer_delay::Measured& m, std::uint64_t now_ns) {
    estimator_.add_link_delay(m.local_ns, m.delay_ns);
    if (estimator_.estimate()) {
        publish(now_ns);
    }
}

void ClockModel::on_sync(const slave::SyncTime& sync, std::uint64_t now_ns) {
    std::optional<double> deviation = estimator_.deviation(sync.t1, sync.correction, sync.t2);
    bool own_mapping = snapshot_.mapped && !compare_first_line_ && estimator_.estimate();
    if (deviation && own_mapping) {
        if (std::abs(*deviation) > gate(sync.t2)) {
            bool same_side = beyond_.empty() || (beyond_.front().second > 0) == (*deviation > 0);
            if (!same_side) {
                beyond_.clear();
            }
            beyond_.emplace_back(sync, *deviation);
            if (beyond_.size() >= options_.model.step_confirmations) {
                take_step(now_ns);
            }
            return;
        }
    }
    beyond_.clear();
    estimator_.add_sync(sync.t1, sync.correction, sync.t2);
    if (estimator_.estimate()) {
        publish(now_ns);
    }
}

// A single SYNC scatters around the line by the fit's spread, on top of the
// line's own error: only beyond both is it news.
double ClockModel::gate(std::uint64_t local_ns) const {
    double spread = estimator_.estimate() ? estimator_.estimate()->spread_ns : 0.0;
    return static_cast<double>(snapshot_.at(local_ns).bound_ns) +
           options_.model.confidence_sigmas * spread;
}

// The held-back SYNCs agree with each other (a step) or not (queueing that
// lasted); only a step restarts the estimate.
void ClockModel::take_step(std::uint64_t now_ns) {
    auto [low, high] = std::ranges::minmax(beyond_, {}, [](const auto& b) { return b.second; });
    if (high.second - low.second > gate(beyond_.back().first.t2)) {
        beyond_.erase(beyond_.begin());
        return;
    }
    std::vector<double> deviations;
    for (const auto& b : beyond_) {
        deviations.push_back(b.second);
    }
    std::ranges::sort(deviations);
    ClockEvent e = make_event(ClockEvent::Kind::step, now_ns);
    e.step_ns = std::llround(deviations[deviations.size() / 2]);
    events_.push_back(std::move(e));
    estimator_.reset_samples();
    for (const auto& b : beyond_) {
        estimator_.add_sync(b.first.t1, b.first.correction, b.first.t2);
    }
    beyond_.clear();
    set_state(ClockState::locking, now_ns);
    if (estimator_.estimate()) {
        publish(now_ns);
    }
}

ClockState ClockModel::fitted_state(const clock_estimate::Estimate& e) const {
    const ClockModelOptions& m = options_.model;
    if (snapshot_.state == ClockState::locked && e.spread_ns <= 2 * m.lock_max_spread_ns) {
        return ClockState::locked;
    }
    bool locked = e.samples >= m.lock_min_samples && e.exchanges >= m.lock_min_exchanges &&
                  e.spread_ns <= m.lock_max_spread_ns &&
                  e.frequency_sigma_ppb <= m.lock_max_frequency_error_ppb;
    return locked ? ClockState::locked : ClockState::locking;
}

// Before the lock the offset term is at least k x lock_max_spread_ns: a
// line through a handful of points can look far better than it is.
void ClockModel::publish(std::uint64_t now_ns) {
    const clock_estimate::Estimate& e = *estimator_.estimate();
    const ClockModelOptions& m = options_.model;
    if (compare_first_line_) {
        compare_first_line_ = false;
        ClockReading old = snapshot_.at(e.local_ns);
        Wide difference = wide_ns(e.master_time) - wide_ns(old.time);
        if (static_cast<double>(difference < 0 ? -difference : difference) >
            static_cast<double>(old.bound_ns)) {
            ClockEvent step = make_event(ClockEvent::Kind::step, now_ns);
            constexpr Wide most = std::numeric_limits<std::int64_t>::max();
            step.step_ns = static_cast<std::int64_t>(std::clamp(difference, -most, most));
            events_.push_back(std::move(step));
        }
    }
    ClockState state = fitted_state(e);
    double k = m.confidence_sigmas;
    snapshot_.mapped = true;
    snapshot_.base_monotonic_ns = e.local_ns;
    snapshot_.base_time = e.master_time;
    snapshot_.frequency_ppb = e.frequency_ppb;
    snapshot_.allowance_ns = m.allowance_ns;
    double offset_sigma =
        state == ClockState::locked ? e.offset_sigma_ns : std::max(e.offset_sigma_ns, m.lock_max_spread_ns);
    snapshot_.offset_bound_ns = k * offset_sigma;
    snapshot_.frequency_bound_ppb = std::isfinite(e.frequency_sigma_ppb)
                                       ? std::min(k * e.frequency_sigma_ppb, UNMEASURED_FREQUENCY_PPB)
                                       : UNMEASURED_FREQUENCY_PPB;
    snapshot_.wander_ppb_per_s = m.wander_ppb_per_s;
    ++snapshot_.generation;
    set_state(state, now_ns);
}

std::vector<ClockEvent> ClockModel::take_events() { return std::exchange(events_, {}); }

}  // namespace mivo_ptp
