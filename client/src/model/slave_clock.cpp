// The slave clock is the end-to-end slave with the clock model behind it:
// every step of the slave goes to the model, its DELAY_REQs go out while the
// helper runs. In p2p mode the peer delay port runs beside the slave: it
// measures on the followed master's interface, and its delays go to the
// model instead of the slave's exchanges.
#include "model/slave_clock.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "model/clock_model.hpp"
#include "model/master_search.hpp"
#include "slave/message.hpp"
#include "slave/peer_delay.hpp"
#include "slave/slave_port.hpp"

namespace mivo_ptp {

// Holds the parts and the two output queues. Each input runs through a part that yields a step;
// the matching handle() queues its messages, feeds the model and raises events. The public methods
// only choose the parts and the order, and the caller later collects both queues.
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
        // Whether peer exists is the p2p switch for the rest of the class; no other method looks
        // at the mechanism again.
        if (options.delay_mechanism == DelayMechanism::p2p) {
            peer.emplace(options.domain, options.pdelay_req_log_interval);
        }
    }

    /// The time a master needs to be heard: its receipt timeout.
    static std::uint64_t search_patience_ns(const SlaveOptions& o) {
        // The interval is 2^log seconds in ns: a timeout of 3 with log interval 1 gives 3 * 2e9
        // ns, or 6 s. The clamp keeps one interval between 1/128 s and 128 s whatever the option
        // holds.
        return static_cast<std::uint64_t>(o.announce_receipt_timeout *
                                          std::ldexp(1e9, std::clamp<int>(o.log_announce_interval, -7, 7)));
    }

    // Called after whatever may change the master or the helper's state, so that the search judges
    // the new state.
    void search_on(std::uint64_t now_ns) {
        if (std::optional<ClockEvent> e = search.update(now_ns, helper_up, slave.master().has_value(),
                                                        slave.masters())) {
            events.push_back(std::move(*e));
        }
    }

    // The request is moved out before the model sees the step, so the model must not rely on its
    // content. The search and the peer port come afterwards and read the master the slave has now.
    void handle(slave::Step& step, std::uint64_t now_ns) {
        if (step.request && helper_up) {
            outgoing.push_back(std::move(*step.request));
        }
        model.on_step(step, slave, now_ns);
        search_on(now_ns);
        if (peer) {
            const std::optional<slave::Master>& master = slave.master();
            // Without a followed master the peer port is given no interface; with one, its
            // measuring moves along when the master changes to another interface.
            peer->measure_on(master ? std::optional(master->interface_index) : std::nullopt, now_ns);
        }
    }

    void handle(peer_delay::Step& step, std::uint64_t now_ns) {
        if (helper_up) {
            std::ranges::move(step.outgoing, std::back_inserter(outgoing));
        }
        // A delay measured on another link, such as one finished just after a change of master,
        // says nothing about the path to the current master and is dropped.
        if (step.measured && slave.master() &&
            step.measured->interface_index == slave.master()->interface_index) {
            model.on_link_delay(*step.measured, now_ns);
        }
        // Once per spell of faults: a bridge would answer every request.
        if (step.several_responders && !peer_fault) {
            ClockEvent e{};
            e.kind = ClockEvent::Kind::peer_delay_fault;
            e.monotonic_ns = now_ns;
            e.reason = "several ports answered one PDELAY_REQ: the peer delay needs a link of its own";
            events.push_back(std::move(e));
        }
        // The fault stays set through steps that measure nothing and clears only with a
        // measurement that had a single responder. Without this latch, quiet steps between two
        // faulty answers would make the same event repeat.
        peer_fault = step.several_responders || (peer_fault && !step.measured);
    }

    slave::SlavePort slave;
    ClockModel model;
    MasterSearch search;
    /// p2p only.
    std::optional<peer_delay::PeerDelayPort> peer;
    // Filled by both handle() overloads and emptied by take_outgoing(); messages are queued only
    // while the helper is up.
    std::vector<OutgoingMessage> outgoing;
    /// The peer delay port's, before the model's.
    std::vector<ClockEvent> events;
    bool peer_fault = false;
    bool helper_up = false;
};

SlaveClock::DrawDelay SlaveClock::random_draw() { return slave::SlavePort::random_draw(); }

SlaveClock::DrawDelay SlaveClock::uniform_draw(std::uint64_t seed) {
    return slave::SlavePort::uniform_draw(seed);
}

SlaveClock::SlaveClock(SlaveOptions options, DrawDelay draw)
    : impl_(std::make_unique<Impl>(options, std::move(draw))) {}

// The destructor and the moves are defaulted here because unique_ptr needs the complete Impl to
// delete it, and the header only declares that type.
SlaveClock::~SlaveClock() = default;
SlaveClock::SlaveClock(SlaveClock&&) noexcept = default;
SlaveClock& SlaveClock::operator=(SlaveClock&&) noexcept = default;

// The state changes with the first SYNC that follows. In p2p mode the
// end-to-end slave never learns the identity, and so it makes no DELAY_REQ
// (it makes none without one); the peer delay port carries it instead.
void SlaveClock::on_helper_started(const ClockIdentity& clock_identity, std::uint64_t now_ns) {
    if (impl_->peer) {
        impl_->peer->set_clock_identity(clock_identity);
    } else {
        impl_->slave.set_clock_identity(clock_identity);
    }
    impl_->helper_up = true;
    // Starts a listening spell at once if no master is followed, which gives next_deadline() a
    // moment to report even if no frame ever arrives.
    impl_->search_on(now_ns);
}

void SlaveClock::on_helper_stopped(std::uint64_t now_ns) {
    // The flag must fall before search_on(), which then ends the spell instead of continuing it.
    impl_->helper_up = false;
    impl_->search_on(now_ns);
    impl_->model.on_helper_stopped(now_ns);
}

void SlaveClock::on_packet(const PacketFrame& frame, std::uint64_t now_ns) {
    // In p2p mode the peer port sees each frame first and its step is handled even when
    // read_message() finds nothing for the slave. The same frame then goes on to the slave.
    if (impl_->peer) {
        peer_delay::Step step = impl_->peer->on_packet(frame);
        impl_->handle(step, now_ns);
    }
    std::optional<message::ReceivedMessage> message = message::read_message(frame);
    if (!message) {
        return;
    }
    slave::Step step = impl_->slave.on_message(*message);
    impl_->handle(step, now_ns);
}

void SlaveClock::on_send_time_ack(const SendTimeAckFrame& ack, std::uint64_t now_ns) {
    if (impl_->peer) {
        peer_delay::Step step = impl_->peer->on_send_time_ack(ack);
        impl_->handle(step, now_ns);
    }
    // A measurement completed by an acknowledgement goes straight to the model, without a step or
    // a look at the search.
    if (std::optional<slave::Measurement> m = impl_->slave.on_send_time_ack(ack)) {
        impl_->model.on_measurement(*m, now_ns);
    }
}

void SlaveClock::on_time(std::uint64_t now_ns) {
    // The slave processes the time before a request is taken, so a request is drawn from the state
    // that holds after any announce timeout. Taking it only while the helper is up leaves it with
    // the slave otherwise.
    slave::Step step = impl_->slave.on_time(now_ns);
    if (impl_->helper_up) {
        step.request = impl_->slave.take_due_request(now_ns);
    }
    impl_->handle(step, now_ns);
    // Runs after the slave's step because handling that step has just told the peer port which
    // interface to measure on.
    if (impl_->peer && impl_->helper_up) {
        peer_delay::Step peer_step = impl_->peer->on_time(now_ns);
        impl_->handle(peer_step, now_ns);
    }
}

// Takes the earliest of the moments that exist. Requests and peer measurements count only while
// the helper is up, as on_time() would not act on them otherwise; the master's expiry counts
// regardless.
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

std::vector<OutgoingMessage> SlaveClock::take_outgoing() { return std::exchange(impl_->outgoing, {}); }

std::vector<ClockEvent> SlaveClock::take_events() {
    std::vector<ClockEvent> events = std::exchange(impl_->events, {});
    // Events raised here precede the model's in the returned list, even where the model's carry an
    // earlier time.
    std::ranges::move(impl_->model.take_events(), std::back_inserter(events));
    return events;
}

const ClockSnapshot& SlaveClock::snapshot() const noexcept { return impl_->model.snapshot(); }

std::optional<double> SlaveClock::path_delay_ns() const {
    const std::optional<clock_estimate::Estimate>& e = impl_->model.estimate();
    return e ? std::optional(e->path_delay_ns) : std::nullopt;
}

std::optional<std::int8_t> SlaveClock::sync_log_interval() const {
    return impl_->slave.sync_log_interval();
}

}  // namespace mivo_ptp
