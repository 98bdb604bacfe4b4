// The peer delay port: answering other ports' requests, and one exchange at
// a time of our own towards the measured neighbour. Local monotonic readings
// go out as PTP timestamps of that clock (the neighbour only ever subtracts
// two of them).
#include "slave/peer_delay.hpp"

#include <algorithm>
#include <cmath>

namespace mivo_ptp::peer_delay {
namespace {

// PTP seconds have 48 bits on the wire, and 2^48 s in nanoseconds is about 2.8e23, far beyond 64
// bits.
__extension__ typedef __int128 Wide;

constexpr std::uint64_t NS_PER_SECOND = 1'000'000'000;
// Correction fields count in units of 2^-16 ns, so 65536 stands for 1 ns.
constexpr double CORRECTION_PER_NS = 65536.0;

Wide wide_ns(const PtpTimestamp& t) { return Wide(t.seconds) * NS_PER_SECOND + t.nanoseconds; }

PtpTimestamp as_timestamp(std::uint64_t ns) {
    return {ns / NS_PER_SECOND, static_cast<std::uint32_t>(ns % NS_PER_SECOND)};
}

}  // namespace

// Each difference is taken within one clock, t4 - t1 in ours and t3 - t2 in the neighbour's, so
// the offset between the clocks drops out. A round trip of 4,000 ns, a turnaround of 2,000 ns and
// a correction of 100 ns (6,553,600) give (4,000 - 2,000 - 100) / 2 = 950 ns.
double mean_link_delay_ns(const PeerDelayExchange& e) {
    Wide round_trip = Wide(e.t4) - Wide(e.t1);
    Wide turnaround = wide_ns(e.t3) - wide_ns(e.t2);
    // Subtracted as integers first, because a double would round large values.
    double twice = static_cast<double>(round_trip - turnaround) -
                   static_cast<double>(e.correction) / CORRECTION_PER_NS;
    return twice / 2;
}

// A log of 0 gives 1 s; the clamp keeps the interval between 2^-7 s and 128 s, so it is never
// zero.
PeerDelayPort::PeerDelayPort(std::uint8_t domain, std::int8_t log_interval)
    : domain_(domain),
      interval_ns_(static_cast<std::uint64_t>(std::ldexp(1e9, std::clamp<int>(log_interval, -7, 7)))) {}

void PeerDelayPort::set_clock_identity(const ClockIdentity& clock_identity) {
    clock_identity_ = clock_identity;
}

PortIdentity PeerDelayPort::port_identity() const {
    return {clock_identity_.value_or(ClockIdentity{}), PORT_NUMBER};
}

// Repeating the current interface leaves the schedule alone. A real change abandons the open
// exchange and makes a request due at once; nullopt stops the requests.
void PeerDelayPort::measure_on(std::optional<std::uint8_t> interface_index, std::uint64_t now_ns) {
    if (interface_index == interface_) {
        return;
    }
    interface_ = interface_index;
    open_.reset();
    next_request_ns_ = interface_ ? std::optional(now_ns) : std::nullopt;
}

bool PeerDelayPort::own(const PtpHeader& header) const {
    return clock_identity_ && header.source_port_identity.clock_identity == *clock_identity_;
}

Step PeerDelayPort::on_packet(const PacketFrame& frame) {
    Step step;
    std::optional<PtpHeaderView> view = read_ptp_header(frame.message);
    // Requiring our identity here lets the handlers below dereference clock_identity_.
    if (!view || own(view->header) || view->header.domain_number != domain_ || !clock_identity_) {
        return step;
    }
    switch (view->header.message_type) {
        case PTP_PDELAY_REQ:
            answer(frame, view->header, step);
            break;
        case PTP_PDELAY_RESP:
            on_response(frame, view->header);
            break;
        case PTP_PDELAY_RESP_FOLLOW_UP:
            on_follow_up(frame, view->header);
            break;
        default:
            break;
    }
    return step;
}

// The response's correction stays zero: the request's goes into the
// FOLLOW_UP, with t2 and t3 whole nanoseconds of our clock.
void PeerDelayPort::answer(const PacketFrame& frame, const PtpHeader& header, Step& step) {
    if (frame.general) {
        return;
    }
    // When the list is full the oldest request loses its record, without which no FOLLOW_UP can be
    // built for it.
    if (answers_.size() == MAX_PENDING) {
        answers_.pop_front();
    }
    // Kept until the acknowledgement brings t3; the receive time goes out now as t2.
    answers_.push_back({header.sequence_id, frame.interface_index, header.source_port_identity,
                        header.correction_field});
    step.outgoing.push_back({frame.interface_index, false,
                             build_pdelay_resp(*clock_identity_, PORT_NUMBER, header.sequence_id,
                                               domain_, as_timestamp(frame.timestamp),
                                               header.source_port_identity),
                             std::nullopt, header.sequence_id});
}

void PeerDelayPort::on_response(const PacketFrame& frame, const PtpHeader& header) {
    std::optional<PtpTimestamp> t2 = read_timestamp(frame.message);
    if (!open_ || frame.general || open_->sequence_id != header.sequence_id ||
        read_requesting_port_identity(frame.message) != port_identity() || !t2) {
        return;
    }
    // The first response sets t2 and t4. A later one from another port marks the exchange as
    // ambiguous, and a repeat from the same port changes nothing.
    if (open_->responder) {
        open_->several = open_->several || *open_->responder != header.source_port_identity;
        return;
    }
    open_->responder = header.source_port_identity;
    open_->exchange.t2 = *t2;
    open_->exchange.t4 = frame.timestamp;
    open_->exchange.correction += header.correction_field;
    open_->have_resp = true;
}

// Needs the response first, since the sender is compared with the responder recorded there; a
// FOLLOW_UP that arrives earlier is ignored.
void PeerDelayPort::on_follow_up(const PacketFrame& frame, const PtpHeader& header) {
    std::optional<PtpTimestamp> t3 = read_timestamp(frame.message);
    if (!open_ || !open_->responder || open_->have_follow_up ||
        open_->sequence_id != header.sequence_id ||
        header.source_port_identity != *open_->responder ||
        read_requesting_port_identity(frame.message) != port_identity() || !t3) {
        return;
    }
    open_->exchange.t3 = *t3;
    open_->exchange.correction += header.correction_field;
    open_->have_follow_up = true;
}

// Acknowledgements come in send order: the oldest answer with the sequence
// id is the one just sent.
Step PeerDelayPort::on_send_time_ack(const SendTimeAckFrame& ack) {
    Step step;
    // A refused request leaves have_t1 false, so its exchange ends without a measurement.
    if (ack.domain_number != domain_ || ack.send_time == wire::REFUSED_SEND_TIME) {
        return step;
    }
    // t1 may arrive before or after the response, as settle() just looks at the flags.
    if (ack.message_type == PTP_PDELAY_REQ && open_ && open_->sequence_id == ack.sequence_id) {
        open_->exchange.t1 = ack.send_time;
        open_->have_t1 = true;
    }
    if (ack.message_type != PTP_PDELAY_RESP) {
        return step;
    }
    auto found = std::ranges::find(answers_, ack.sequence_id, &Answer::sequence_id);
    if (found == answers_.end()) {
        return step;
    }
    // Copied because the erase below ends the life of the element.
    Answer answer = *found;
    answers_.erase(found);
    std::vector<std::uint8_t> follow_up = build_pdelay_resp_follow_up(
        *clock_identity_, PORT_NUMBER, answer.sequence_id, domain_, as_timestamp(ack.send_time),
        answer.requester);
    // The message just built is read back to put the request's correction into its header, then
    // built again.
    PtpHeaderView view = *read_ptp_header(follow_up);
    view.header.correction_field = answer.request_correction;
    step.outgoing.push_back(
        {answer.interface_index, true, build_message(view.header, view.body), std::nullopt,
         view.header.sequence_id});
    return step;
}

// Runs when the next request is due, so an exchange has about one interval to complete. Several
// responders outrank a complete set of stamps, and an incomplete exchange yields nothing.
void PeerDelayPort::settle(Step& step) {
    if (!open_) {
        return;
    }
    Request done = *open_;
    open_.reset();
    if (done.several) {
        step.several_responders = true;
    } else if (done.have_t1 && done.have_resp && done.have_follow_up) {
        step.measured = Measured{done.interface_index, done.exchange.t4,
                                 mean_link_delay_ns(done.exchange), *done.responder};
    }
}

Step PeerDelayPort::on_time(std::uint64_t now_ns) {
    Step step;
    if (!next_request_ns_ || now_ns < *next_request_ns_ || !clock_identity_ || !interface_) {
        return step;
    }
    settle(step);
    // A caller that was late does not make up for the missed requests.
    *next_request_ns_ += interval_ns_;
    // Due at 10 s with a 1 s interval, a call at 10.2 s sets 11 s and keeps the grid; a call at
    // 13.4 s sets 14.4 s.
    if (*next_request_ns_ <= now_ns) {
        next_request_ns_ = now_ns + interval_ns_;
    }
    Request request;
    // The new id makes late replies to the previous request fail the sequence test.
    request.sequence_id = next_sequence_id_++;
    request.interface_index = *interface_;
    open_ = request;
    step.outgoing.push_back({*interface_, false,
                             build_pdelay_req(*clock_identity_, PORT_NUMBER, request.sequence_id,
                                              domain_, {}),
                             std::nullopt, request.sequence_id});
    return step;
}

// Matches the conditions of on_time(), so a caller is not woken for a request that could not go
// out.
std::optional<std::uint64_t> PeerDelayPort::next_deadline() const {
    return clock_identity_ && interface_ ? next_request_ns_ : std::nullopt;
}

}  // namespace mivo_ptp::peer_delay
