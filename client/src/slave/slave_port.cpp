#include "slave/slave_port.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "mivo_ptp/wire.hpp"

namespace mivo_ptp::slave {
namespace {

using mivo_ptp::wire::LOG_INTERVAL_UNSET;

SyncTime sync_time(const auto& sync, const mivo_ptp::PtpTimestamp& t1) {
    return SyncTime{sync.sequence_id, sync.interface_index, t1, sync.receive_time,
                    sync.correction};
}

}  // namespace

using mivo_ptp::PTP_DELAY_REQ;
using mivo_ptp::PTP_DELAY_RESP;
using mivo_ptp::PTP_FOLLOW_UP;
using mivo_ptp::PTP_SYNC;

SlavePort::DrawDelay SlavePort::uniform_draw(std::uint64_t seed) {
    return [engine = std::mt19937_64(seed)](std::uint64_t interval_ns) mutable -> std::uint64_t {
        if (interval_ns == 0) {
            return 0;
        }
        return std::uniform_int_distribution<std::uint64_t>(0, interval_ns - 1)(engine);
    };
}

SlavePort::DrawDelay SlavePort::random_draw() {
    std::random_device device;
    return uniform_draw((std::uint64_t{device()} << 32) | device());
}

void SlavePort::set_clock_identity(const mivo_ptp::ClockIdentity& clock_identity) {
    clock_identity_ = clock_identity;
}

std::optional<mivo_ptp::PortIdentity> SlavePort::port_identity() const {
    if (!clock_identity_) {
        return std::nullopt;
    }
    return mivo_ptp::PortIdentity{*clock_identity_, PORT_NUMBER};
}

// A copy by another of the master's paths is not the master's message
// here: the followed interface has it too.
bool SlavePort::from_master(const message::ReceivedMessage& message) const {
    if (!master_ || message.header.domain_number != domain_ ||
        message.header.source_port_identity != master_->port_identity) {
        return false;
    }
    const masters::Heard* heard = masters_.find(master_->port_identity, domain_);
    return heard == nullptr || !heard->heard_elsewhere_on(message.interface_index);
}

std::optional<std::int8_t> SlavePort::delay_req_interval() const {
    if (fixed_log_interval_) {
        return fixed_log_interval_;
    }
    return master_log_interval_ ? master_log_interval_ : default_log_interval_;
}

// Every message moves the time on, so a master that has gone silent is
// dropped at the next message of anyone, not only at the next ANNOUNCE.
void SlavePort::choose_master(std::uint64_t now_ns, Step& step) {
    std::optional<masters::Heard> best = masters_.best(domain_, now_ns);
    std::optional<Master> next;
    if (best) {
        next = Master{best->port_identity, best->interface_index};
    }
    if (next == master_) {
        return;
    }
    master_ = next;
    waiting_sync_.reset();
    scheduled_.reset();
    open_.clear();
    master_log_interval_.reset();
    sync_log_interval_.reset();
    next_request_ns_.reset();
    route_.reset();
    screen_.reset();
    syncs_taken_.clear();
    step.master_chosen = next;
    step.master_lost = !next;
}

Step SlavePort::on_message(const message::ReceivedMessage& message) {
    const mivo_ptp::PtpHeader& header = message.header;
    Step step;
    // A message with our own clock identity is never a master to follow
    // (the monitor warns about it).
    if (clock_identity_ && header.source_port_identity.clock_identity == *clock_identity_) {
        return step;
    }
    step.heard_change = masters_.hear(message);
    if (step.heard_change != masters::Change::None) {
        step.heard = *masters_.find(header.source_port_identity, header.domain_number);
    }
    choose_master(message.receive_time, step);
    if (!from_master(message)) {
        return step;
    }
    Step reply;
    switch (header.message_type) {
        case PTP_SYNC:
            reply = on_sync(message);
            break;
        case PTP_FOLLOW_UP:
            reply = on_follow_up(message);
            break;
        case PTP_DELAY_RESP:
            reply.measurement = on_delay_resp(message);
            break;
        default:
            break;
    }
    step.request = std::move(reply.request);
    step.measurement = std::move(reply.measurement);
    step.sync = reply.sync;
    return step;
}

Step SlavePort::on_time(std::uint64_t now_ns) {
    Step step;
    masters_.expire(now_ns);
    choose_master(now_ns, step);
    return step;
}

std::optional<std::uint64_t> SlavePort::master_expiry() const {
    if (!master_) {
        return std::nullopt;
    }
    const masters::Heard* heard = masters_.find(master_->port_identity, domain_);
    return heard != nullptr ? heard->expiry(masters_.receipt_timeout()) : std::nullopt;
}

// The next slot follows the previous slot, not the previous request, so the
// rate stays at one per interval however the SYNCs fall; after a gap the
// slots start again from the SYNC that ends it. Without a DELAY_REQ interval
// (no profile default either) the slots are the SYNC interval, and a
// unicast answer gets the default
// wait (an answer slower than a fast SYNC rate is not a miss).
std::optional<SlavePort::Slot> SlavePort::request_due(std::uint64_t t2) {
    std::optional<std::int8_t> log_interval = delay_req_interval();
    const bool from_sync = !log_interval;
    if (from_sync) {
        log_interval = sync_log_interval_;
    }
    if (!log_interval) {
        return Slot{0, DEFAULT_ANSWER_WAIT_NS};
    }
    auto interval = static_cast<std::uint64_t>(std::ldexp(1e9, std::clamp<int>(*log_interval, -7, 7)));
    if (next_request_ns_ && t2 < *next_request_ns_) {
        return std::nullopt;
    }
    bool in_step = next_request_ns_ && t2 - *next_request_ns_ < interval;
    next_request_ns_ = (in_step ? *next_request_ns_ : t2) + interval;
    return Slot{interval, from_sync ? DEFAULT_ANSWER_WAIT_NS : interval};
}

// A request sent right after the SYNC finds the kernel's path still warm
// from it and measures a short slave->master leg; a moment drawn within the
// interval keeps both legs alike. One request waits at a time: a SYNC that
// comes while one waits (its caller was late to poll) is not answered.
Step SlavePort::schedule(const WaitingSync& sync, const mivo_ptp::PtpTimestamp& t1, const Slot& slot) {
    scheduled_ = Scheduled{sync, t1, sync.receive_time + draw_(slot.interval_ns), slot.answer_wait_ns};
    Step step;
    step.request = take_due_request(sync.receive_time);
    return step;
}

std::optional<std::uint64_t> SlavePort::request_moment() const {
    if (!scheduled_) {
        return std::nullopt;
    }
    return scheduled_->due_ns;
}

std::optional<OutgoingMessage> SlavePort::take_due_request(std::uint64_t now_ns) {
    if (!scheduled_ || now_ns < scheduled_->due_ns) {
        return std::nullopt;
    }
    Scheduled due = *scheduled_;
    scheduled_.reset();
    return open_exchange(due, now_ns);
}

// A SYNC without its timestamp (too short) is left alone; so is a two-step
// SYNC's precise time that never comes: the next SYNC replaces it.
Step SlavePort::on_sync(const message::ReceivedMessage& message) {
    std::uint16_t id = message.header.sequence_id;
    if (syncs_taken_.contains(id) || (waiting_sync_ && waiting_sync_->sequence_id == id)) {
        ++syncs_repeated_;
        return {};
    }
    WaitingSync sync{message.header.sequence_id, message.receive_time,
                     message.header.correction_field, message.interface_index};
    route_.on_master_sync(message.sender);
    if (message.header.log_message_interval != LOG_INTERVAL_UNSET) {
        sync_log_interval_ = message.header.log_message_interval;
    }
    if (message::is_two_step(message.header)) {
        waiting_sync_ = sync;
        return {};
    }
    waiting_sync_.reset();
    if (!message.timestamp) {
        return {};
    }
    return on_precise_sync(sync, *message.timestamp);
}

// A SYNC whose precise time is known (one-step, or two-step with its
// FOLLOW_UP): its point for the estimate, and a DELAY_REQ scheduled for it
// if one may go.
Step SlavePort::on_precise_sync(const WaitingSync& sync, const mivo_ptp::PtpTimestamp& t1) {
    Step step;
    step.sync = sync_time(sync, t1);
    syncs_taken_.add(sync.sequence_id);
    if (!clock_identity_ || scheduled_) {
        return step;
    }
    std::optional<Slot> slot = request_due(sync.receive_time);
    if (!slot) {
        return step;
    }
    Step scheduled = schedule(sync, t1, *slot);
    scheduled.sync = step.sync;
    return scheduled;
}

Step SlavePort::on_follow_up(const message::ReceivedMessage& message) {
    if (!waiting_sync_ || waiting_sync_->sequence_id != message.header.sequence_id ||
        !message.timestamp) {
        return {};
    }
    WaitingSync sync = *waiting_sync_;
    waiting_sync_.reset();
    sync.correction += message.header.correction_field;
    return on_precise_sync(sync, *message.timestamp);
}

OutgoingMessage SlavePort::open_exchange(const Scheduled& due, std::uint64_t now_ns) {
    const WaitingSync& sync = due.sync;
    const mivo_ptp::PtpTimestamp& t1 = due.t1;
    if (open_.size() == MAX_OPEN_EXCHANGES) {
        open_.pop_front();
    }
    OpenExchange exchange;
    exchange.sequence_id = next_sequence_id_++;
    exchange.sync_sequence_id = sync.sequence_id;
    exchange.exchange.t1 = t1;
    exchange.exchange.t2 = sync.receive_time;
    exchange.exchange.sync_correction = sync.correction;
    open_.push_back(exchange);
    // The originTimestamp of a DELAY_REQ is only an estimate in PTP; the
    // precise send time comes back from the helper, so it stays zero.
    OutgoingMessage request{sync.interface_index, false,
                            mivo_ptp::build_delay_req(*clock_identity_, PORT_NUMBER,
                                                      exchange.sequence_id, domain_, {}),
                            std::nullopt, exchange.sequence_id};
    request.destination = route_.route(exchange.sequence_id, now_ns, due.answer_wait_ns);
    if (request.destination) {
        // flagField's first octet holds the unicastFlag.
        request.message[wire::FLAG_FIELD_AT] |= static_cast<std::uint8_t>(wire::FLAG_UNICAST >> 8);
    }
    return request;
}

SlavePort::OpenExchange* SlavePort::find_open(std::uint16_t sequence_id) {
    auto found = std::ranges::find(open_, sequence_id, &OpenExchange::sequence_id);
    return found == open_.end() ? nullptr : &*found;
}

std::optional<Measurement> SlavePort::on_delay_resp(const message::ReceivedMessage& message) {
    OpenExchange* open = find_open(message.header.sequence_id);
    if (open == nullptr || open->have_t4 || !message.timestamp ||
        message.requesting_port_identity != port_identity()) {
        return std::nullopt;
    }
    if (message.header.log_message_interval != LOG_INTERVAL_UNSET) {
        master_log_interval_ = message.header.log_message_interval;
    }
    route_.on_answer(open->sequence_id, message.receive_time);
    open->exchange.t4 = *message.timestamp;
    open->exchange.resp_correction = message.header.correction_field;
    open->answered_ns = message.receive_time;
    open->have_t4 = true;
    return complete_if_ready(open->sequence_id);
}

std::optional<Measurement> SlavePort::on_send_time_ack(const mivo_ptp::SendTimeAckFrame& ack) {
    if (ack.message_type != PTP_DELAY_REQ || ack.domain_number != domain_) {
        return std::nullopt;
    }
    OpenExchange* open = find_open(ack.sequence_id);
    if (open == nullptr || open->have_t3) {
        return std::nullopt;
    }
    // A refused unicast send: the request never left, the exchange is off.
    if (ack.send_time == mivo_ptp::REFUSED_SEND_TIME) {
        route_.on_refused(ack.sequence_id);
        open_.erase(std::ranges::find(open_, ack.sequence_id, &OpenExchange::sequence_id));
        return std::nullopt;
    }
    open->exchange.t3 = ack.send_time;
    open->have_t3 = true;
    return complete_if_ready(open->sequence_id);
}

std::optional<Measurement> SlavePort::complete_if_ready(std::uint16_t sequence_id) {
    auto found = std::ranges::find(open_, sequence_id, &OpenExchange::sequence_id);
    if (!found->have_t3 || !found->have_t4) {
        return std::nullopt;
    }
    Measurement measurement{found->sequence_id, found->sync_sequence_id, found->exchange,
                            delay::compute(found->exchange)};
    std::uint64_t answered_ns = found->answered_ns;
    open_.erase(found);
    if (screen_.screen(measurement.exchange, measurement.result, answered_ns) !=
        delay::Verdict::taken) {
        ++exchanges_refused_;
        return std::nullopt;
    }
    return measurement;
}

}  // namespace mivo_ptp::slave
