/*
 * Runs the delay exchanges as a state machine with two inputs: on_message() for received PTP
 * messages and on_send_time_ack() for the helper's send times. A SYNC, joined with its FOLLOW_UP
 * if it is two-step, opens an exchange with t1 and t2 and yields a DELAY_REQ. The sequence id of
 * that request later finds the exchange again to fill in t3 and t4, and whichever of the two comes
 * second completes and removes it.
 */
#include "slave.hpp"

#include <algorithm>

namespace mivo_ptp_monitor::slave {

using mivo_ptp::PTP_ANNOUNCE;
using mivo_ptp::PTP_DELAY_REQ;
using mivo_ptp::PTP_DELAY_RESP;
using mivo_ptp::PTP_FOLLOW_UP;
using mivo_ptp::PTP_SYNC;

void EndToEndSlave::set_clock_identity(const mivo_ptp::ClockIdentity& clock_identity) {
    clock_identity_ = clock_identity;
}

std::optional<mivo_ptp::PortIdentity> EndToEndSlave::port_identity() const {
    if (!clock_identity_) {
        return std::nullopt;
    }
    return mivo_ptp::PortIdentity{*clock_identity_, PORT_NUMBER};
}

bool EndToEndSlave::from_master(const message::ReceivedMessage& message) const {
    return master_ && message.header.domain_number == domain_ &&
           message.header.source_port_identity == master_->port_identity;
}

Step EndToEndSlave::on_message(const message::ReceivedMessage& message) {
    const mivo_ptp::PtpHeader& header = message.header;
    // Nothing resets master_ once it is set, so later ANNOUNCEs go on to the checks below and lead
    // to nothing.
    if (!master_ && header.message_type == PTP_ANNOUNCE && header.domain_number == domain_) {
        master_ = Master{header.source_port_identity, message.interface_index};
        Step step;
        step.master_chosen = master_;
        return step;
    }
    if (!from_master(message)) {
        return {};
    }
    switch (header.message_type) {
        case PTP_SYNC:
            return on_sync(message);
        case PTP_FOLLOW_UP:
            return on_follow_up(message);
        case PTP_DELAY_RESP: {
            Step step;
            step.measurement = on_delay_resp(message);
            return step;
        }
        default:
            return {};
    }
}

// A SYNC without its timestamp (too short) is left alone; so is a two-step
// SYNC's precise time that never comes: the next SYNC replaces it.
Step EndToEndSlave::on_sync(const message::ReceivedMessage& message) {
    WaitingSync sync{message.header.sequence_id, message.receive_time,
                     message.header.correction_field, message.interface_index};
    if (message::is_two_step(message.header)) {
        waiting_sync_ = sync;
        return {};
    }
    // A one-step SYNC also drops an older SYNC still waiting, so a late FOLLOW_UP can't open an
    // exchange for it.
    waiting_sync_.reset();
    if (!message.timestamp || !clock_identity_) {
        return {};
    }
    Step step;
    step.request = open_exchange(sync, *message.timestamp);
    return step;
}

Step EndToEndSlave::on_follow_up(const message::ReceivedMessage& message) {
    // A FOLLOW_UP that fails here leaves the waiting SYNC in place, so the matching one can still
    // come.
    if (!waiting_sync_ || waiting_sync_->sequence_id != message.header.sequence_id ||
        !message.timestamp || !clock_identity_) {
        return {};
    }
    WaitingSync sync = *waiting_sync_;
    waiting_sync_.reset();
    // The correction of a two-step SYNC is split over both messages: 100 in the SYNC and 20 in the
    // FOLLOW_UP make 120.
    sync.correction += message.header.correction_field;
    Step step;
    step.request = open_exchange(sync, *message.timestamp);
    return step;
}

DelayRequest EndToEndSlave::open_exchange(const WaitingSync& sync,
                                          const mivo_ptp::PtpTimestamp& t1) {
    // With eight exchanges open, a ninth pushes out the oldest; a late acknowledgement or response
    // for that one then finds nothing and is ignored.
    if (open_.size() == MAX_OPEN_EXCHANGES) {
        open_.pop_front();
    }
    OpenExchange exchange;
    // Wraps from 65535 to 0; ids stay unique among the open exchanges, as at most eight
    // consecutive ones are held.
    exchange.sequence_id = next_sequence_id_++;
    exchange.sync_sequence_id = sync.sequence_id;
    exchange.exchange.t1 = t1;
    exchange.exchange.t2 = sync.receive_time;
    exchange.exchange.sync_correction = sync.correction;
    open_.push_back(exchange);
    // The originTimestamp of a DELAY_REQ is only an estimate in PTP; the
    // precise send time comes back from the helper, so it stays zero.
    return DelayRequest{sync.interface_index, exchange.sequence_id,
                        mivo_ptp::build_delay_req(*clock_identity_, PORT_NUMBER,
                                                  exchange.sequence_id, domain_, {})};
}

// Null for an id that was never opened, was given up or is already complete. The pointer is good
// only until that exchange is removed from open_.
EndToEndSlave::OpenExchange* EndToEndSlave::find_open(std::uint16_t sequence_id) {
    auto found = std::ranges::find(open_, sequence_id, &OpenExchange::sequence_id);
    return found == open_.end() ? nullptr : &*found;
}

std::optional<Measurement> EndToEndSlave::on_delay_resp(const message::ReceivedMessage& message) {
    OpenExchange* open = find_open(message.header.sequence_id);
    // The first response counts and a repeated one is ignored. The requesting port is compared
    // because DELAY_RESPs to other slaves may carry the same sequence id.
    if (open == nullptr || open->have_t4 || !message.timestamp ||
        message.requesting_port_identity != port_identity()) {
        return std::nullopt;
    }
    open->exchange.t4 = *message.timestamp;
    open->exchange.resp_correction = message.header.correction_field;
    open->have_t4 = true;
    return complete_if_ready(open->sequence_id);
}

std::optional<Measurement> EndToEndSlave::on_send_time_ack(const mivo_ptp::SendTimeAckFrame& ack) {
    if (ack.message_type != PTP_DELAY_REQ || ack.domain_number != domain_) {
        return std::nullopt;
    }
    OpenExchange* open = find_open(ack.sequence_id);
    if (open == nullptr || open->have_t3) {
        return std::nullopt;
    }
    open->exchange.t3 = ack.send_time;
    open->have_t3 = true;
    return complete_if_ready(open->sequence_id);
}

// Both callers pass the id of an exchange they have just found, so the search result is used
// without a check for end().
std::optional<Measurement> EndToEndSlave::complete_if_ready(std::uint16_t sequence_id) {
    auto found = std::ranges::find(open_, sequence_id, &OpenExchange::sequence_id);
    if (!found->have_t3 || !found->have_t4) {
        return std::nullopt;
    }
    // Built before the erase, which invalidates the iterator it copies from.
    Measurement measurement{found->sequence_id, found->sync_sequence_id, found->exchange,
                            delay::compute(found->exchange)};
    open_.erase(found);
    return measurement;
}

}  // namespace mivo_ptp_monitor::slave
