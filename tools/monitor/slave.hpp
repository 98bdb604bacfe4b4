// A minimal end-to-end PTP slave that measures and never steers a clock. It
// follows the first master whose ANNOUNCE it sees in its domain (there is no
// best-master choice), answers each of that master's SYNCs (one-step, or
// two-step with the FOLLOW_UP) with a DELAY_REQ of its own, and completes an
// exchange once both the helper's SEND_TIME_ACK (t3) and the master's
// DELAY_RESP (t4) for that DELAY_REQ are in, in whichever order they come.
//
// It only decides; the caller sends the requests it hands out and shows what
// it reports, so the whole protocol can be driven by tests without a helper.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "delay.hpp"
#include "message.hpp"
#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp_monitor::slave {

struct Master {
    mivo_ptp::PortIdentity port_identity;
    std::uint8_t interface_index = 0;
};

/// A DELAY_REQ to be sent as an EVENT frame from `interface_index`.
struct DelayRequest {
    std::uint8_t interface_index = 0;
    std::uint16_t sequence_id = 0;
    std::vector<std::uint8_t> message;
};

struct Measurement {
    /// The sequence id of our DELAY_REQ (and of the master's DELAY_RESP).
    std::uint16_t sequence_id = 0;
    /// The sequence id of the master's SYNC.
    std::uint16_t sync_sequence_id = 0;
    delay::Exchange exchange;
    delay::Result result;
};

/// What one message led to; at most one of each.
struct Step {
    std::optional<Master> master_chosen;
    std::optional<DelayRequest> request;
    std::optional<Measurement> measurement;
};

class EndToEndSlave {
public:
    static constexpr std::uint16_t PORT_NUMBER = 1;
    /// Exchanges still waiting for their SEND_TIME_ACK or DELAY_RESP; the
    /// oldest is given up when a new one would exceed this.
    static constexpr std::size_t MAX_OPEN_EXCHANGES = 8;

    explicit EndToEndSlave(std::uint8_t domain) : domain_(domain) {}

    /// The helper's clock identity (its CLOCK_ID frame): our DELAY_REQs must
    /// carry it. No request is made before it is known.
    void set_clock_identity(const mivo_ptp::ClockIdentity& clock_identity);

    Step on_message(const message::ReceivedMessage& message);
    std::optional<Measurement> on_send_time_ack(const mivo_ptp::SendTimeAckFrame& ack);

    const std::optional<Master>& master() const noexcept { return master_; }
    /// Our port identity, once the clock identity is known.
    std::optional<mivo_ptp::PortIdentity> port_identity() const;

private:
    /// A two-step SYNC whose FOLLOW_UP has not come yet.
    struct WaitingSync {
        std::uint16_t sequence_id = 0;
        std::uint64_t receive_time = 0;
        std::int64_t correction = 0;
        std::uint8_t interface_index = 0;
    };
    struct OpenExchange {
        std::uint16_t sequence_id = 0;
        std::uint16_t sync_sequence_id = 0;
        delay::Exchange exchange;
        bool have_t3 = false;
        bool have_t4 = false;
    };

    bool from_master(const message::ReceivedMessage& message) const;
    Step on_sync(const message::ReceivedMessage& message);
    Step on_follow_up(const message::ReceivedMessage& message);
    std::optional<Measurement> on_delay_resp(const message::ReceivedMessage& message);
    DelayRequest open_exchange(const WaitingSync& sync, const mivo_ptp::PtpTimestamp& t1);
    OpenExchange* find_open(std::uint16_t sequence_id);
    std::optional<Measurement> complete_if_ready(std::uint16_t sequence_id);

    std::uint8_t domain_;
    std::optional<mivo_ptp::ClockIdentity> clock_identity_;
    std::optional<Master> master_;
    std::optional<WaitingSync> waiting_sync_;
    std::deque<OpenExchange> open_;
    std::uint16_t next_sequence_id_ = 0;
};

}  // namespace mivo_ptp_monitor::slave
