// The peer delay mechanism of one PTP port (two-step), sans I/O. It answers
// every other port's PDELAY_REQ on the interface it came from: a PDELAY_RESP
// with the request's receive time t2, then, once the helper's SEND_TIME_ACK
// gives the response's send time t3, a PDELAY_RESP_FOLLOW_UP with it. And it
// measures the link delay to its neighbour on one interface (towards the
// master): a PDELAY_REQ every interval, t1 from its SEND_TIME_ACK, t2 and
// the first corrections from the PDELAY_RESP (t4 is its receive time), t3
// and the rest from the PDELAY_RESP_FOLLOW_UP:
//     delay = ((t4 - t1) - (t3 - t2) - corrections) / 2
// t1 and t4 are local monotonic readings, t2 and t3 the neighbour's clock:
// only differences of one clock meet. The neighbour's rate is taken as ours
// (100 ppm over a turnaround of 1 ms is 100 ns, halved).
//
// An exchange is settled when the next request goes: a request answered by
// more than one port (a shared segment, which the mechanism does not allow)
// gives no delay but a fault; an unanswered one gives nothing. Messages with
// our own clock identity (our multicast looping back) are ignored.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/ptp.hpp"
#include "slave/outgoing_message.hpp"

namespace mivo_ptp::peer_delay {

/// One exchange's timestamps; corrections in scaled ns (ns x 2^16).
struct PeerDelayExchange {
    /// PDELAY_REQ send time and PDELAY_RESP receive time, local ns.
    std::uint64_t t1 = 0, t4 = 0;
    /// requestReceiptTimestamp and responseOriginTimestamp.
    PtpTimestamp t2, t3;
    /// PDELAY_RESP correctionField plus the FOLLOW_UP's.
    std::int64_t correction = 0;
};

/// The mean link delay of one exchange, ns.
double mean_link_delay_ns(const PeerDelayExchange& exchange);

struct Measured {
    std::uint8_t interface_index = 0;
    /// The PDELAY_RESP's receive time, local ns.
    std::uint64_t local_ns = 0;
    double delay_ns = 0;
    PortIdentity responder;
};

/// What one frame, acknowledgement or moment led to.
struct Step {
    std::vector<OutgoingMessage> outgoing;
    std::optional<Measured> measured;
    /// A request of ours was answered by several ports.
    bool several_responders = false;
};

class PeerDelayPort {
public:
    static constexpr std::uint16_t PORT_NUMBER = 1;
    /// Responses waiting for their SEND_TIME_ACK; the oldest goes beyond.
    static constexpr std::size_t MAX_PENDING = 8;

    /// Requests every 2^log_interval s (logMinPdelayReqInterval).
    explicit PeerDelayPort(std::uint8_t domain, std::int8_t log_interval = 0);

    /// The helper's clock identity: nothing is sent before it is known.
    void set_clock_identity(const ClockIdentity& clock_identity);
    /// The interface whose neighbour is measured (nullopt: none); a new one
    /// starts at once and drops the exchange open on the old one.
    void measure_on(std::optional<std::uint8_t> interface_index, std::uint64_t now_ns);

    Step on_packet(const PacketFrame& frame);
    Step on_send_time_ack(const SendTimeAckFrame& ack);
    /// Settles the open exchange and sends the next request when due.
    Step on_time(std::uint64_t now_ns);
    std::optional<std::uint64_t> next_deadline() const;

private:
    struct Answer {
        std::uint16_t sequence_id = 0;
        std::uint8_t interface_index = 0;
        PortIdentity requester;
        std::int64_t request_correction = 0;
    };
    struct Request {
        std::uint16_t sequence_id = 0;
        std::uint8_t interface_index = 0;
        PeerDelayExchange exchange;
        bool have_t1 = false, have_resp = false, have_follow_up = false;
        std::optional<PortIdentity> responder;
        bool several = false;
    };

    bool own(const PtpHeader& header) const;
    PortIdentity port_identity() const;
    void answer(const PacketFrame& frame, const PtpHeader& header, Step& step);
    void on_response(const PacketFrame& frame, const PtpHeader& header);
    void on_follow_up(const PacketFrame& frame, const PtpHeader& header);
    void settle(Step& step);

    std::uint8_t domain_;
    std::uint64_t interval_ns_;
    std::optional<ClockIdentity> clock_identity_;
    std::optional<std::uint8_t> interface_;
    std::optional<std::uint64_t> next_request_ns_;
    std::deque<Answer> answers_;
    std::optional<Request> open_;
    std::uint16_t next_sequence_id_ = 0;
};

}  // namespace mivo_ptp::peer_delay
