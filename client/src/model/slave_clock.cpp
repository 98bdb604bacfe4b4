// The slave clock is the slave port with the clock model behind it: every
// step of the port goes to the model, its DELAY_REQs go out while the
// helper runs. In p2p mode the peer delay port runs beside it: it measures
// on the followed master's interface, and its delays go to the model
// instead of the port's exchanges. Each call gathers into one ClockStep
// what the units did, in the order they did it.
#include "model/slave_clock.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "model/clock_model.hpp"
#include "model/estimator.hpp"
#include "model/master_search.hpp"
#include "slave/peer_delay.hpp"

namespace mivo_ptp {

static_assert(SlaveClock::PORT_NUMBER == peer_delay::PeerDelayPort::PORT_NUMBER);

struct SlaveClock::Impl {
    Impl(const SlaveOptions& options, DrawDelay draw)
        : slave(options.domain, std::move(draw),
                slave::SlavePort::ProfileRates{options.announce_receipt_timeout,
                                               options.log_announce_interval,
                                               options.default_delay_req_log_interval}),
          model(options),
          search(options.domain, search_patience_ns(options)) {
        slave.set_hybrid(options.delay_mechanism == DelayMechanism::hybrid);
        if (options.delay_req_log_interval) {
            slave.set_delay_req_interval(*options.delay_req_log_interval);
        }
        if (options.delay_mechanism == DelayMechanism::p2p) {
            peer.emplace(options.domain, options.pdelay_req_log_interval);
        }
    }

    /// The time a master needs to be heard: its receipt timeout.
    static std::uint64_t search_patience_ns(const SlaveOptions& o) {
        return static_cast<std::uint64_t>(o.announce_receipt_timeout *
                                          std::ldexp(1e9, std::clamp<int>(o.log_announce_interval, -7, 7)));
    }

    void search_on(std::uint64_t now_ns, ClockStep& out) {
        if (std::optional<ClockEvent> e = search.update(now_ns, helper_up, slave.master().has_value(),
                                                        slave.masters())) {
            out.events.push_back(std::move(*e));
        }
    }

    void handle(slave::Step& step, std::uint64_t now_ns, ClockStep& out) {
        if (step.request && helper_up) {
            out.outgoing.push_back(std::move(*step.request));
        }
        model.on_step(step, slave, now_ns);
        search_on(now_ns, out);
        if (peer) {
            const std::optional<slave::Master>& master = slave.master();
            peer->measure_on(master ? std::optional(master->interface_index) : std::nullopt, now_ns);
        }
        out.heard = std::move(step.heard);
        out.heard_change = step.heard_change;
        out.master_chosen = step.master_chosen;
        out.master_lost = step.master_lost;
        if (step.measurement) {
            out.exchange = std::move(step.measurement);
        }
    }

    void handle(peer_delay::Step& step, std::uint64_t now_ns, ClockStep& out) {
        if (helper_up) {
            std::ranges::move(step.outgoing, std::back_inserter(out.outgoing));
        }
        if (step.measured && slave.master() &&
            step.measured->interface_index == slave.master()->interface_index) {
            model.on_link_delay(*step.measured, now_ns);
        }
        if (fault_spell.take(step)) {
            out.events.push_back(
                reason_event(ClockEvent::Kind::peer_delay_fault, now_ns,
                             "several ports answered one PDELAY_REQ: the peer delay needs a link of its own"));
        }
        out.peer_delay = step.measured;
    }

    /// The model's events close every step.
    ClockStep finish(ClockStep out) {
        std::ranges::move(model.take_events(), std::back_inserter(out.events));
        return out;
    }

    slave::SlavePort slave;
    ClockModel model;
    MasterSearch search;
    /// p2p only.
    std::optional<peer_delay::PeerDelayPort> peer;
    peer_delay::FaultSpell fault_spell;
    bool helper_up = false;
};

SlaveClock::DrawDelay SlaveClock::random_draw() { return slave::SlavePort::random_draw(); }

SlaveClock::DrawDelay SlaveClock::uniform_draw(std::uint64_t seed) {
    return slave::SlavePort::uniform_draw(seed);
}

SlaveClock::SlaveClock(SlaveOptions options, DrawDelay draw)
    : impl_(std::make_unique<Impl>(options, std::move(draw))) {}

SlaveClock::~SlaveClock() = default;
SlaveClock::SlaveClock(SlaveClock&&) noexcept = default;
SlaveClock& SlaveClock::operator=(SlaveClock&&) noexcept = default;

// The state changes with the first SYNC that follows. In p2p mode the
// slave port never learns the identity, and so it makes no DELAY_REQ (it
// makes none without one); the peer delay port carries it instead.
ClockStep SlaveClock::on_helper_started(const ClockIdentity& clock_identity, std::uint64_t now_ns) {
    if (impl_->peer) {
        impl_->peer->set_clock_identity(clock_identity);
    } else {
        impl_->slave.set_clock_identity(clock_identity);
    }
    impl_->helper_up = true;
    ClockStep out;
    impl_->search_on(now_ns, out);
    return impl_->finish(std::move(out));
}

ClockStep SlaveClock::on_helper_stopped(std::uint64_t now_ns) {
    impl_->helper_up = false;
    ClockStep out;
    impl_->search_on(now_ns, out);
    impl_->model.on_helper_stopped(now_ns);
    return impl_->finish(std::move(out));
}

ClockStep SlaveClock::on_packet(const PacketFrame& frame, std::uint64_t now_ns) {
    std::optional<message::ReceivedMessage> message = message::read_message(frame);
    return message ? on_message(*message, now_ns) : ClockStep{};
}

ClockStep SlaveClock::on_message(const message::ReceivedMessage& message, std::uint64_t now_ns) {
    ClockStep out;
    if (impl_->peer) {
        peer_delay::Step step = impl_->peer->on_message(message);
        impl_->handle(step, now_ns, out);
    }
    slave::Step step = impl_->slave.on_message(message);
    impl_->handle(step, now_ns, out);
    return impl_->finish(std::move(out));
}

ClockStep SlaveClock::on_send_time_ack(const SendTimeAckFrame& ack, std::uint64_t now_ns) {
    ClockStep out;
    if (impl_->peer) {
        peer_delay::Step step = impl_->peer->on_send_time_ack(ack);
        impl_->handle(step, now_ns, out);
    }
    if (std::optional<slave::Measurement> m = impl_->slave.on_send_time_ack(ack)) {
        impl_->model.on_measurement(*m, now_ns);
        out.exchange = std::move(m);
    }
    return impl_->finish(std::move(out));
}

ClockStep SlaveClock::on_time(std::uint64_t now_ns) {
    ClockStep out;
    slave::Step step = impl_->slave.on_time(now_ns);
    if (impl_->helper_up) {
        step.request = impl_->slave.take_due_request(now_ns);
    }
    impl_->handle(step, now_ns, out);
    if (impl_->peer && impl_->helper_up) {
        peer_delay::Step peer_step = impl_->peer->on_time(now_ns);
        impl_->handle(peer_step, now_ns, out);
    }
    return impl_->finish(std::move(out));
}

std::optional<std::uint64_t> SlaveClock::next_deadline() const {
    std::optional<std::uint64_t> deadlines[] = {
        impl_->helper_up ? impl_->slave.request_moment() : std::nullopt,
        impl_->slave.master_expiry(),
        impl_->peer && impl_->helper_up ? impl_->peer->next_deadline() : std::nullopt,
        impl_->search.deadline(),
    };
    std::optional<std::uint64_t> first;
    for (const std::optional<std::uint64_t>& d : deadlines) {
        if (d && (!first || *d < *first)) {
            first = d;
        }
    }
    return first;
}

const ClockSnapshot& SlaveClock::snapshot() const noexcept { return impl_->model.snapshot(); }

const std::optional<slave::Master>& SlaveClock::master() const noexcept {
    return impl_->slave.master();
}

const masters::ForeignMasters& SlaveClock::masters() const noexcept {
    return impl_->slave.masters();
}

std::optional<double> SlaveClock::path_delay_ns() const {
    const std::optional<clock_estimate::Estimate>& e = impl_->model.estimate();
    return e ? std::optional(e->path_delay_ns) : std::nullopt;
}

std::optional<std::int8_t> SlaveClock::sync_log_interval() const {
    return impl_->slave.sync_log_interval();
}

}  // namespace mivo_ptp
