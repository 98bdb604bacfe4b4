// The slave clock ties the end-to-end slave (which master, which requests)
// to the estimator (which line) and turns both into states, events and the
// snapshot readers take. The rules it adds:
//  - a SYNC whose offset lies beyond the bound is held back; when
//    step_confirmations of them in a row lie on one side and agree with each
//    other within the bound, the master's time has stepped: the estimate
//    starts again from them (a re-lock in seconds) instead of slewing the
//    line over a whole window; a lone late SYNC is simply dropped;
//  - a new master starts a new estimate, while the old mapping is kept (in
//    state locking, its bound growing) until the new one has a line; if the
//    two disagree by more than the old bound that is reported as a step;
//  - losing the master or the helper keeps the mapping: holdover.
#include "mivo_ptp/slave_clock.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "mivo_ptp/clock_estimator.hpp"
#include "mivo_ptp/masters.hpp"
#include "mivo_ptp/message.hpp"
#include "mivo_ptp/slave.hpp"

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
    m.utc_offset_valid = (h.flag_field & masters::FLAG_UTC_OFFSET_VALID) != 0;
    m.leap61 = (h.flag_field & masters::FLAG_LEAP_61) != 0;
    m.leap59 = (h.flag_field & masters::FLAG_LEAP_59) != 0;
    m.timescale = (h.flag_field & masters::FLAG_PTP_TIMESCALE) != 0 ? Timescale::ptp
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
    return o;
}

}  // namespace

struct SlaveClock::Impl {
    Impl(SlaveOptions o, DrawDelay draw)
        : options(o),
          slave(o.domain, std::move(draw), o.announce_receipt_timeout),
          estimator(estimator_options(o.model)) {
        if (o.delay_req_log_interval) {
            slave.set_delay_req_interval(*o.delay_req_log_interval);
        }
    }

    void handle(slave::Step& step, std::uint64_t now_ns);
    void on_master(const std::optional<slave::Master>& chosen, std::uint64_t now_ns);
    void on_measurement(const slave::Measurement& m, std::uint64_t now_ns);
    void on_sync(const slave::SyncTime& sync, std::uint64_t now_ns);
    void take_step(std::uint64_t now_ns);
    void publish(std::uint64_t now_ns);
    ClockState fitted_state(const clock_estimate::Estimate& e) const;
    void set_state(ClockState state, std::uint64_t now_ns);
    void lose(std::uint64_t now_ns);
    void event(ClockEvent e) { events.push_back(std::move(e)); }

    SlaveOptions options;
    slave::EndToEndSlave slave;
    clock_estimate::ClockEstimator estimator;
    ClockSnapshot snapshot;
    std::vector<OutgoingMessage> outgoing;
    std::vector<ClockEvent> events;
    bool helper_up = false;
    /// SYNCs beyond the bound, in a row, with their deviations.
    std::vector<std::pair<slave::SyncTime, double>> beyond;
    /// A new master's first line is still to be compared with the old mapping.
    bool compare_first_line = false;
};

void SlaveClock::Impl::set_state(ClockState state, std::uint64_t now_ns) {
    if (state == snapshot.state) {
        return;
    }
    ClockEvent e = make_event(ClockEvent::Kind::state_changed, now_ns);
    e.old_state = snapshot.state;
    e.new_state = state;
    snapshot.state = state;
    ++snapshot.generation;
    event(std::move(e));
}

void SlaveClock::Impl::lose(std::uint64_t now_ns) {
    beyond.clear();
    set_state(snapshot.mapped ? ClockState::holdover : ClockState::listening, now_ns);
}

void SlaveClock::Impl::on_master(const std::optional<slave::Master>& chosen,
                                 std::uint64_t now_ns) {
    ClockEvent e = make_event(ClockEvent::Kind::master_changed, now_ns);
    if (chosen) {
        const masters::Heard* heard = slave.masters().find(chosen->port_identity, options.domain);
        e.master = heard != nullptr ? master_info(*heard) : MasterInfo{};
        snapshot.has_master = true;
        snapshot.master = *e.master;
        ++snapshot.generation;
    }
    event(std::move(e));
    estimator.reset();
    beyond.clear();
    compare_first_line = snapshot.mapped;
    if (chosen) {
        set_state(ClockState::locking, now_ns);
    } else {
        lose(now_ns);
    }
}

void SlaveClock::Impl::handle(slave::Step& step, std::uint64_t now_ns) {
    if (step.master_chosen || step.master_lost) {
        on_master(step.master_chosen, now_ns);
    }
    const std::optional<slave::Master>& master = slave.master();
    if (step.heard && master && step.heard->port_identity == master->port_identity &&
        step.heard->domain == options.domain) {
        snapshot.master = master_info(*step.heard);
        ++snapshot.generation;
    }
    if (step.request && helper_up) {
        outgoing.push_back({step.request->interface_index, false, std::move(step.request->message)});
    }
    if (step.measurement) {
        on_measurement(*step.measurement, now_ns);
    }
    if (step.sync) {
        on_sync(*step.sync, now_ns);
    }
}

void SlaveClock::Impl::on_measurement(const slave::Measurement& m, std::uint64_t now_ns) {
    auto gap = static_cast<std::int64_t>(m.exchange.t3 - m.exchange.t2);
    estimator.add_delay(m.result.mean_path_delay_ns, gap);
    if (estimator.estimate()) {
        publish(now_ns);
    }
}

void SlaveClock::Impl::on_sync(const slave::SyncTime& sync, std::uint64_t now_ns) {
    std::optional<double> deviation = estimator.deviation(sync.t1, sync.correction, sync.t2);
    bool own_mapping = snapshot.mapped && !compare_first_line && estimator.estimate();
    if (deviation && own_mapping) {
        auto gate = static_cast<double>(snapshot.at(sync.t2).bound_ns);
        if (std::abs(*deviation) > gate) {
            bool same_side = beyond.empty() || (beyond.front().second > 0) == (*deviation > 0);
            if (!same_side) {
                beyond.clear();
            }
            beyond.emplace_back(sync, *deviation);
            if (beyond.size() >= options.model.step_confirmations) {
                take_step(now_ns);
            }
            return;
        }
    }
    beyond.clear();
    estimator.add_sync(sync.t1, sync.correction, sync.t2);
    if (estimator.estimate()) {
        publish(now_ns);
    }
}

// The held-back SYNCs agree with each other (a step) or not (queueing that
// lasted); only a step restarts the estimate.
void SlaveClock::Impl::take_step(std::uint64_t now_ns) {
    auto [low, high] = std::ranges::minmax(beyond, {}, [](const auto& b) { return b.second; });
    auto gate = static_cast<double>(snapshot.at(beyond.back().first.t2).bound_ns);
    if (high.second - low.second > gate) {
        beyond.erase(beyond.begin());
        return;
    }
    std::vector<double> deviations;
    for (const auto& b : beyond) {
        deviations.push_back(b.second);
    }
    std::ranges::sort(deviations);
    ClockEvent e = make_event(ClockEvent::Kind::step, now_ns);
    e.step_ns = std::llround(deviations[deviations.size() / 2]);
    event(std::move(e));
    estimator.reset_samples();
    for (const auto& b : beyond) {
        estimator.add_sync(b.first.t1, b.first.correction, b.first.t2);
    }
    beyond.clear();
    set_state(ClockState::locking, now_ns);
    if (estimator.estimate()) {
        publish(now_ns);
    }
}

ClockState SlaveClock::Impl::fitted_state(const clock_estimate::Estimate& e) const {
    const ClockModelOptions& m = options.model;
    if (snapshot.state == ClockState::locked && e.spread_ns <= 2 * m.lock_max_spread_ns) {
        return ClockState::locked;
    }
    bool locked = e.samples >= m.lock_min_samples && e.exchanges >= m.lock_min_exchanges &&
                  e.spread_ns <= m.lock_max_spread_ns &&
                  e.frequency_sigma_ppb <= m.lock_max_frequency_error_ppb;
    return locked ? ClockState::locked : ClockState::locking;
}

// Before the lock the offset term is at least k x lock_max_spread_ns: a
// line through a handful of points can look far better than it is.
void SlaveClock::Impl::publish(std::uint64_t now_ns) {
    const clock_estimate::Estimate& e = *estimator.estimate();
    const ClockModelOptions& m = options.model;
    if (compare_first_line) {
        compare_first_line = false;
        ClockReading old = snapshot.at(e.local_ns);
        Wide difference = wide_ns(e.master_time) - wide_ns(old.time);
        if (static_cast<double>(difference < 0 ? -difference : difference) >
            static_cast<double>(old.bound_ns)) {
            ClockEvent step = make_event(ClockEvent::Kind::step, now_ns);
            step.step_ns = static_cast<std::int64_t>(difference);
            event(std::move(step));
        }
    }
    ClockState state = fitted_state(e);
    double k = m.confidence_sigmas;
    snapshot.mapped = true;
    snapshot.base_monotonic_ns = e.local_ns;
    snapshot.base_time = e.master_time;
    snapshot.frequency_ppb = e.frequency_ppb;
    snapshot.allowance_ns = m.allowance_ns;
    double offset_sigma =
        state == ClockState::locked ? e.offset_sigma_ns : std::max(e.offset_sigma_ns, m.lock_max_spread_ns);
    snapshot.offset_bound_ns = k * offset_sigma;
    snapshot.frequency_bound_ppb = std::isfinite(e.frequency_sigma_ppb)
                                       ? std::min(k * e.frequency_sigma_ppb, UNMEASURED_FREQUENCY_PPB)
                                       : UNMEASURED_FREQUENCY_PPB;
    snapshot.wander_ppb_per_s = m.wander_ppb_per_s;
    ++snapshot.generation;
    set_state(state, now_ns);
}

SlaveClock::DrawDelay SlaveClock::random_draw() { return slave::EndToEndSlave::random_draw(); }

SlaveClock::DrawDelay SlaveClock::uniform_draw(std::uint64_t seed) {
    return slave::EndToEndSlave::uniform_draw(seed);
}

SlaveClock::SlaveClock(SlaveOptions options, DrawDelay draw)
    : impl_(std::make_unique<Impl>(options, std::move(draw))) {}

SlaveClock::~SlaveClock() = default;
SlaveClock::SlaveClock(SlaveClock&&) noexcept = default;
SlaveClock& SlaveClock::operator=(SlaveClock&&) noexcept = default;

void SlaveClock::on_helper_started(const ClockIdentity& clock_identity, std::uint64_t now_ns) {
    (void)now_ns;  // the state changes with the first SYNC that follows
    impl_->slave.set_clock_identity(clock_identity);
    impl_->helper_up = true;
}

void SlaveClock::on_helper_stopped(std::uint64_t now_ns) {
    impl_->helper_up = false;
    impl_->lose(now_ns);
}

void SlaveClock::on_packet(const PacketFrame& frame, std::uint64_t now_ns) {
    std::optional<message::ReceivedMessage> message = message::read_message(frame);
    if (!message) {
        return;
    }
    slave::Step step = impl_->slave.on_message(*message);
    impl_->handle(step, now_ns);
}

void SlaveClock::on_send_time_ack(const SendTimeAckFrame& ack, std::uint64_t now_ns) {
    if (std::optional<slave::Measurement> m = impl_->slave.on_send_time_ack(ack)) {
        impl_->on_measurement(*m, now_ns);
    }
}

void SlaveClock::on_time(std::uint64_t now_ns) {
    slave::Step step = impl_->slave.on_time(now_ns);
    if (impl_->helper_up) {
        step.request = impl_->slave.take_due_request(now_ns);
    }
    impl_->handle(step, now_ns);
}

std::optional<std::uint64_t> SlaveClock::next_deadline() const {
    std::optional<std::uint64_t> request =
        impl_->helper_up ? impl_->slave.request_moment() : std::nullopt;
    std::optional<std::uint64_t> expiry = impl_->slave.master_expiry();
    if (request && expiry) {
        return std::min(*request, *expiry);
    }
    return request ? request : expiry;
}

std::vector<OutgoingMessage> SlaveClock::take_outgoing() { return std::exchange(impl_->outgoing, {}); }

std::vector<ClockEvent> SlaveClock::take_events() { return std::exchange(impl_->events, {}); }

const ClockSnapshot& SlaveClock::snapshot() const noexcept { return impl_->snapshot; }

}  // namespace mivo_ptp
