// The slave clock is the end-to-end slave with the clock model behind it:
// every step of the slave goes to the model, its DELAY_REQs go out while the
// helper runs.
#include "mivo_ptp/slave_clock.hpp"

#include <algorithm>
#include <utility>

#include "mivo_ptp/clock_model.hpp"
#include "mivo_ptp/message.hpp"
#include "mivo_ptp/slave.hpp"

namespace mivo_ptp {

struct SlaveClock::Impl {
    Impl(const SlaveOptions& options, DrawDelay draw)
        : slave(options.domain, std::move(draw), options.announce_receipt_timeout), model(options) {
        slave.set_hybrid(options.delay_mechanism == DelayMechanism::hybrid);
        if (options.delay_req_log_interval) {
            slave.set_delay_req_interval(*options.delay_req_log_interval);
        }
    }

    void handle(slave::Step& step, std::uint64_t now_ns) {
        if (step.request && helper_up) {
            outgoing.push_back({step.request->interface_index, false,
                                std::move(step.request->message), step.request->destination});
        }
        model.on_step(step, slave, now_ns);
    }

    slave::EndToEndSlave slave;
    ClockModel model;
    std::vector<OutgoingMessage> outgoing;
    bool helper_up = false;
};

SlaveClock::DrawDelay SlaveClock::random_draw() { return slave::EndToEndSlave::random_draw(); }

SlaveClock::DrawDelay SlaveClock::uniform_draw(std::uint64_t seed) {
    return slave::EndToEndSlave::uniform_draw(seed);
}

SlaveClock::SlaveClock(SlaveOptions options, DrawDelay draw)
    : impl_(std::make_unique<Impl>(options, std::move(draw))) {}

SlaveClock::~SlaveClock() = default;
SlaveClock::SlaveClock(SlaveClock&&) noexcept = default;
SlaveClock& SlaveClock::operator=(SlaveClock&&) noexcept = default;

// The state changes with the first SYNC that follows.
void SlaveClock::on_helper_started(const ClockIdentity& clock_identity, std::uint64_t) {
    impl_->slave.set_clock_identity(clock_identity);
    impl_->helper_up = true;
}

void SlaveClock::on_helper_stopped(std::uint64_t now_ns) {
    impl_->helper_up = false;
    impl_->model.on_helper_stopped(now_ns);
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
        impl_->model.on_measurement(*m, now_ns);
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

std::vector<ClockEvent> SlaveClock::take_events() { return impl_->model.take_events(); }

const ClockSnapshot& SlaveClock::snapshot() const noexcept { return impl_->model.snapshot(); }

}  // namespace mivo_ptp
