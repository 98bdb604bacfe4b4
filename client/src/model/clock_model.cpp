// The clock model turns what the end-to-end slave decides (which master,
// which SYNCs and exchanges) and the estimator's line into states, events
// and the snapshot readers take. The rules it adds:
//  - a SYNC whose offset lies beyond the bound is held back; when
//    step_confirmations of them in a row, over at least step_min_span_ns,
//    lie on one side and agree with each other within the bound, the
//    master's time has stepped: the estimate starts again from them (a
//    re-lock in seconds) instead of slewing the line over a whole window; a
//    lone late SYNC is simply dropped. A SYNC within the bound in between
//    ends the run: two streams of time under one identity (a forger's
//    SYNCs between the master's) never make a step while the master's go
//    on. Behind the line the gate also takes the queueing the link shows,
//    so that a burst of it is not a step, and the estimator hears of the
//    late SYNCs held back (it must see the queueing to tell a floor);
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
#include <string>
#include <utility>

#include "model/estimator.hpp"
#include "slave/masters.hpp"
#include "slave/message.hpp"
#include "slave/slave_port.hpp"

namespace mivo_ptp {
namespace {

__extension__ typedef __int128 Wide;

using clock_estimate::UNMEASURED_FREQUENCY_PPB;
/// SYNCs held back at most while a step is being confirmed.
constexpr std::size_t MAX_HELD_BACK = 1024;
/// The least offset term of the bound before the lock.
constexpr double UNLOCKED_OFFSET_BOUND_NS = 60'000;
/// Below this many points in the line, before the lock, its slope is not
/// trusted (a selection reaches it after 256 SYNC points, an average after
/// 32).
constexpr std::size_t FEW_FITTED_POINTS = 32;
/// Held-back SYNCs this far apart count as one stream for a time_conflict,
/// and a spell of conflict lasts this long after the last.
constexpr std::uint64_t CONFLICT_WINDOW_NS = 2'000'000'000;
constexpr std::uint64_t CONFLICT_SPELL_NS = 10'000'000'000;
/// Beyond its gate, a SYNC this much later still counts as queued.
constexpr double MAX_QUEUEING_NS = 50'000'000;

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
    strangers_.clear();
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
        if (std::abs(*deviation) > gate(sync.t2, *deviation > 0)) {
            bool same_side = beyond_.empty() || (beyond_.front().second > 0) == (*deviation > 0);
            if (!same_side || beyond_.size() >= MAX_HELD_BACK) {
                beyond_.clear();
            }
            beyond_.emplace_back(sync, *deviation);
            if (step_confirmed()) {
                take_step(now_ns);
                return;
            }
            if (cover_held_back()) {
                ++snapshot_.generation;
            }
            // A late SYNC may be queueing, which the estimator must see to
            // tell that the delays have a floor (not one later than any
            // queue holds a packet: another time).
            if (*deviation < 0 && -*deviation <= gate(sync.t2, false) + MAX_QUEUEING_NS) {
                estimator_.note_late(sync.t1, sync.correction, sync.t2);
            } else {
                note_stranger(sync, *deviation, now_ns);
            }
            return;
        }
        if (!strangers_.empty()) {
            forget_strangers(sync.t2);
            own_among_strangers_ = !strangers_.empty();
            check_conflict(sync.t2, now_ns);
        }
    }
    beyond_.clear();
    estimator_.add_sync(sync.t1, sync.correction, sync.t2);
    if (estimator_.estimate()) {
        publish(now_ns);
    }
}

// A single SYNC scatters around the line by the fit's spread, on top of the
// line's own error: only beyond both is it news. Where the line runs along
// the floor, the fastest SYNCs lie ahead of it by up to the selected band
// (twice the selection's term), queued ones behind it by up to the
// queueing seen.
double ClockModel::gate(std::uint64_t local_ns, bool early) const {
    double spread = 0;
    double queueing = 0;
    if (const std::optional<clock_estimate::Estimate>& e = estimator_.estimate()) {
        spread = options_.model.confidence_sigmas * e->spread_ns + 2 * e->selection_ns;
        queueing = e->to_slave.floor_found && !early ? 2 * e->to_slave.queueing_p99_ns : 0;
    }
    // The line's own bound, not one widened for a run held back, nor by the
    // causal limits before the lock: those cover what the line may have
    // missed, but a gate that wide lets in the spikes that `all` and
    // `reject` then fit (idle, in the simulation: |error| p99 0.87 -> 2.56 us
    // with `all`).
    return static_cast<double>(snapshot_.at(local_ns).bound_ns) - widened_ns_ - causal_excess_ns_ + spread + queueing;
}

// Held-back SYNCs that agree with each other, with SYNCs on the line among
// them: two streams of time under one identity. The line stays (a step
// needs a run without the line's SYNCs); the event says what is going on.
void ClockModel::note_stranger(const slave::SyncTime& sync, double deviation, std::uint64_t now_ns) {
    forget_strangers(sync.t2);
    if (strangers_.size() < MAX_HELD_BACK) {
        strangers_.emplace_back(sync.t2, deviation);
    }
    check_conflict(sync.t2, now_ns);
}

void ClockModel::forget_strangers(std::uint64_t local_ns) {
    std::erase_if(strangers_, [&](const auto& s) { return local_ns - s.first > CONFLICT_WINDOW_NS; });
    if (strangers_.empty()) {
        own_among_strangers_ = false;
    }
}

void ClockModel::check_conflict(std::uint64_t local_ns, std::uint64_t now_ns) {
    if (!own_among_strangers_ || strangers_.size() < options_.model.step_confirmations ||
        now_ns < conflict_spell_until_) {
        return;
    }
    auto [low, high] = std::ranges::minmax(strangers_, {}, [](const auto& s) { return s.second; });
    if (high.second - low.second > gate(local_ns, false)) {
        return;
    }
    conflict_spell_until_ = now_ns + CONFLICT_SPELL_NS;
    ClockEvent e = make_event(ClockEvent::Kind::time_conflict, now_ns);
    e.step_ns = std::llround(strangers_.back().second);
    e.reason = "SYNCs under the master's identity " + std::to_string(e.step_ns) +
               " ns off the clock's time come between the master's own: the clock keeps its time";
    events_.push_back(std::move(e));
}

bool ClockModel::step_confirmed() const {
    return beyond_.size() >= options_.model.step_confirmations &&
           beyond_.back().first.t2 - beyond_.front().first.t2 >= options_.model.step_min_span_ns;
}

// The held-back SYNCs agree with each other (a step) or not (queueing that
// lasted); only a step restarts the estimate.
void ClockModel::take_step(std::uint64_t now_ns) {
    auto [low, high] = std::ranges::minmax(beyond_, {}, [](const auto& b) { return b.second; });
    if (high.second - low.second > gate(beyond_.back().first.t2, false)) {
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
    strangers_.clear();
    for (const auto& b : beyond_) {
        estimator_.add_sync(b.first.t1, b.first.correction, b.first.t2);
    }
    beyond_.clear();
    set_state(ClockState::locking, now_ns);
    if (estimator_.estimate()) {
        publish(now_ns);
    }
}

// By the estimate's own uncertainty, not by how the points scatter: a
// jittery link locks once the line through many points is good enough. A
// locked clock stays locked until its uncertainty is twice the limits.
// What converges is tested, the standard errors; the selection's term
// (half the band of the packets selected near a floor) is the path's: it
// stays in the bound, and it does not shrink however long the clock
// listens. On a link whose fastest packets spread over tens of us (a relay
// process that forwards half the packets at once and holds the rest for a
// millisecond) the band alone is 20-45 us, so that a lock that counted it
// would not come while the estimate is good to 10-30 us.
ClockState ClockModel::fitted_state(const clock_estimate::Estimate& e) const {
    const ClockModelOptions& m = options_.model;
    double offset_error = m.confidence_sigmas * e.offset_sigma_ns;
    double slack = snapshot_.state == ClockState::locked ? 2 : 1;
    bool good = offset_error <= slack * m.lock_max_offset_error_ns &&
                e.frequency_sigma_ppb <= slack * m.lock_max_frequency_error_ppb;
    if (snapshot_.state == ClockState::locked) {
        return good ? ClockState::locked : ClockState::locking;
    }
    // The window's points, not the selection's eighth of them.
    bool points = e.points >= m.lock_min_samples ||
                  (e.points >= m.lock_min_span_samples && e.span_s * 1e9 >= static_cast<double>(m.lock_min_span_ns));
    bool enough = points && e.exchanges >= m.lock_min_exchanges;
    return enough && good ? ClockState::locked : ClockState::locking;
}

// Before the lock the estimate has not converged and its statistics can
// look far better than it is (a line through a handful of queued points, a
// delay from the first few exchanges holding all their queueing): the
// bound is the maximum error, whose offset term is causal (the path delay,
// half the round trip of the packets used) on top of the line's, itself at
// least UNLOCKED_OFFSET_BOUND_NS; and no less than the newest packets'
// causal limits (Estimate::causal_ns). Those cover the line that the few
// first SYNCs make when all of them met a queue: the SYNCs that then find
// it empty lie too early for that line and are held back, and its slope
// carries it further off (in the simulation, 80 % load down: 2 ms off
// against a bound of 1.1 ms). While the line rests on fewer than
// FEW_FITTED_POINTS points its slope may be one that no oscillator has
// (two SYNCs 125 ms apart, one queued by 1 ms: 8000 ppm): the frequency
// term is then as far as the true frequency can lie from it (within
// UNMEASURED_FREQUENCY_PPB of zero). The
// newest point's age adds the wander over it (the line's own extrapolation
// is in its standard error already).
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
    double aged = m.wander_ppb_per_s / 2 * e.newest_age_s * e.newest_age_s;
    double offset_bound = k * e.offset_sigma_ns + e.selection_ns + aged;
    bool locked = state == ClockState::locked;
    double line_bound = locked ? offset_bound : std::max(offset_bound, UNLOCKED_OFFSET_BOUND_NS);
    double delay = std::abs(e.path_delay_ns);
    // Before the lock the bound is the maximum error, and no less than the
    // causal limits allow.
    double unlocked = std::max(delay + line_bound, e.causal_ns);
    snapshot_.offset_bound_ns = locked ? offset_bound + beyond_allowance(delay) : unlocked;
    causal_excess_ns_ = locked ? 0 : unlocked - (delay + line_bound);
    snapshot_.expected_offset_ns = std::hypot(e.offset_sigma_ns, e.selection_ns / 2) + aged;
    snapshot_.expected_frequency_ppb = std::isfinite(e.frequency_sigma_ppb)
                                           ? std::min(e.frequency_sigma_ppb, UNMEASURED_FREQUENCY_PPB)
                                           : UNMEASURED_FREQUENCY_PPB;
    // Causal: whatever the asymmetry, at most the path delay (half the
    // round trip of the packets used) off, plus the stamps' bias and the
    // line's own error.
    snapshot_.max_offset_ns = (locked ? delay + line_bound : unlocked) + m.allowance_ns;
    snapshot_.to_slave = e.to_slave;
    snapshot_.to_master = e.to_master;
    snapshot_.frequency_bound_ppb = std::isfinite(e.frequency_sigma_ppb)
                                       ? std::min(k * e.frequency_sigma_ppb, UNMEASURED_FREQUENCY_PPB)
                                       : UNMEASURED_FREQUENCY_PPB;
    if (!locked && e.samples < FEW_FITTED_POINTS) {
        snapshot_.frequency_bound_ppb = std::max(snapshot_.frequency_bound_ppb,
                                                 std::abs(e.frequency_ppb) + UNMEASURED_FREQUENCY_PPB);
    }
    snapshot_.wander_ppb_per_s = m.wander_ppb_per_s;
    line_offset_bound_ns_ = snapshot_.offset_bound_ns;
    line_max_offset_ns_ = snapshot_.max_offset_ns;
    widened_ns_ = 0;
    cover_held_back();
    ++snapshot_.generation;
    set_state(state, now_ns);
}

// In hybrid mode the SYNC goes by multicast and the DELAY_REQ by unicast,
// and the two kinds of datagram need not take the same time: a bridge
// delivers a flooded multicast frame to its members one after the other but
// forwards a unicast one to one port (on a test bed's bridge with 16
// members the SYNCs' median one-way delay was 20 us, the requests' 8 us,
// and the clock ran 5-6 us behind, beyond the allowance). No slave can
// observe that, but whatever it is the offset is off by at most the path
// delay (half the round trip of the packets the estimate rests on): the
// bound's asymmetry part is then the larger of the allowance and the path
// delay. In e2e both legs are multicast and the allowance alone holds.
double ClockModel::beyond_allowance(double delay) const {
    if (options_.delay_mechanism != DelayMechanism::hybrid) {
        return 0;
    }
    return std::max(0.0, delay - options_.model.allowance_ns);
}

// While SYNCs that agree with each other lie off the line, the master's
// time may have stepped (or a second stream is under way): until the run
// ends or makes a step, the bound and the maximum error cover both times.
// Not for a run that the queueing the link shows explains.
bool ClockModel::cover_held_back() {
    if (beyond_.size() < 2) {
        return false;
    }
    auto [low, high] = std::ranges::minmax(beyond_, {}, [](const auto& b) { return b.second; });
    double held_gate = gate(beyond_.back().first.t2, false);
    bool queued = high.second < 0 && -high.second <= held_gate + MAX_QUEUEING_NS &&
                  estimator_.estimate() && estimator_.estimate()->to_slave.floor_found;
    if (queued || high.second - low.second > held_gate) {
        return false;
    }
    widened_ns_ = std::max(std::abs(low.second), std::abs(high.second));
    snapshot_.offset_bound_ns = line_offset_bound_ns_ + widened_ns_;
    snapshot_.max_offset_ns = line_max_offset_ns_ + widened_ns_;
    return true;
}

std::vector<ClockEvent> ClockModel::take_events() { return std::exchange(events_, {}); }

}  // namespace mivo_ptp
