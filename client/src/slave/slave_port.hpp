// A minimal end-to-end PTP slave that measures and never steers a clock. It
// follows the best qualified master of its domain by the data set comparison
// (masters.hpp), answers that master's SYNCs (one-step, or two-step with the
// FOLLOW_UP) with DELAY_REQs of its own, no more often than the master's
// DELAY_RESPs allow (their logMessageInterval) or than an interval the user
// set, each at a uniformly random moment within that interval after the SYNC
// (a request sent right after the SYNC would find the kernel's path still
// warm and measure a shorter slave->master leg than the master's). While no
// DELAY_REQ interval is known (none set, and the master's DELAY_RESPs give
// none, as unicast ones do: logMessageInterval 0x7F) the profile's default
// logMinDelayReqInterval holds (the library clock's: 0, a request a second,
// what a master serving many slaves is sized for); a port made without one
// sends a request per SYNC interval that the master's SYNCs name. Either way
// at such a random moment too.
// It completes an exchange once both the helper's SEND_TIME_ACK (t3)
// and the master's DELAY_RESP (t4) for that DELAY_REQ are in, in whichever
// order they come, and only when its delay could be a path's
// (delay_check.hpp). A change of master drops the exchanges still open. In
// hybrid mode the requests go by unicast to the master (delay_route.hpp).
//
// Of a master heard on several interfaces only what comes on the one it is
// followed on counts (masters.hpp): a master on a segment that two of the
// helper's interfaces share sends each SYNC, FOLLOW_UP and DELAY_RESP to
// both, and one copy is enough. A SYNC with a sequence id taken already (sequence_window.hpp), or
// a second SYNC with the id of the two-step SYNC waiting for its FOLLOW_UP,
// is no new point either.
//
// It only decides; the caller sends the requests it hands out and shows what
// it reports, so the whole protocol can be driven by tests without a helper.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "slave/delay.hpp"
#include "slave/delay_check.hpp"
#include "slave/delay_route.hpp"
#include "slave/masters.hpp"
#include "slave/message.hpp"
#include "slave/outgoing_message.hpp"
#include "slave/sequence_window.hpp"
#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp::slave {

struct Master {
    mivo_ptp::PortIdentity port_identity;
    std::uint8_t interface_index = 0;
    friend bool operator==(const Master&, const Master&) = default;
};

struct Measurement {
    /// The sequence id of our DELAY_REQ (and of the master's DELAY_RESP).
    std::uint16_t sequence_id = 0;
    /// The sequence id of the master's SYNC.
    std::uint16_t sync_sequence_id = 0;
    delay::EndToEndExchange exchange;
    delay::Result result;
};

/// A SYNC of the master with its precise time: from the SYNC itself
/// (one-step) or from its FOLLOW_UP (two-step).
struct SyncTime {
    std::uint16_t sequence_id = 0;
    std::uint8_t interface_index = 0;
    /// originTimestamp or preciseOriginTimestamp.
    mivo_ptp::PtpTimestamp t1;
    /// Receive time of the SYNC, local monotonic ns.
    std::uint64_t t2 = 0;
    /// SYNC correctionField, plus the FOLLOW_UP's (scaled ns).
    std::int64_t correction = 0;
};

/// What one message led to; at most one of each.
struct Step {
    /// The master port whose ANNOUNCE data appeared or changed.
    std::optional<masters::Heard> heard;
    masters::Change heard_change = masters::Change::None;
    std::optional<Master> master_chosen;
    /// The master followed so far is no longer qualified, and none is.
    bool master_lost = false;
    std::optional<OutgoingMessage> request;
    std::optional<Measurement> measurement;
    std::optional<SyncTime> sync;
};

class SlavePort {
public:
    static constexpr std::uint16_t PORT_NUMBER = 1;
    /// Exchanges still waiting for their SEND_TIME_ACK or DELAY_RESP; the
    /// oldest is given up when a new one would exceed this.
    static constexpr std::size_t MAX_OPEN_EXCHANGES = 8;

    /// Draws the wait before a DELAY_REQ, in [0, interval_ns).
    using DrawDelay = std::function<std::uint64_t(std::uint64_t interval_ns)>;
    /// Uniform draws from a std::mt19937_64 with the given seed.
    static DrawDelay uniform_draw(std::uint64_t seed);
    /// uniform_draw() seeded from std::random_device.
    static DrawDelay random_draw();

    /// What the profile sets for the port itself: the receipt timeout, its
    /// own announce interval (for ANNOUNCEs that name none) and the default
    /// DELAY_REQ interval (nullopt: a request per SYNC interval).
    struct ProfileRates {
        int announce_receipt_timeout = masters::ANNOUNCE_RECEIPT_TIMEOUT;
        std::int8_t log_announce_interval = masters::DEFAULT_LOG_ANNOUNCE_INTERVAL;
        std::optional<std::int8_t> log_min_delay_req_interval;
    };

    explicit SlavePort(std::uint8_t domain, DrawDelay draw = random_draw(),
                       int announce_receipt_timeout = masters::ANNOUNCE_RECEIPT_TIMEOUT)
        : SlavePort(domain, std::move(draw), ProfileRates{announce_receipt_timeout, masters::DEFAULT_LOG_ANNOUNCE_INTERVAL, std::nullopt}) {}
    SlavePort(std::uint8_t domain, DrawDelay draw, const ProfileRates& rates)
        : domain_(domain),
          masters_(rates.announce_receipt_timeout, rates.log_announce_interval),
          default_log_interval_(rates.log_min_delay_req_interval),
          draw_(std::move(draw)) {}

    /// DELAY_REQs at most every 2^log seconds, whatever the master says.
    void set_delay_req_interval(std::int8_t log_interval) { fixed_log_interval_ = log_interval; }
    /// Hybrid mode: DELAY_REQs by unicast to the master, with the
    /// unicastFlag, while it answers them.
    void set_hybrid(bool hybrid) { route_ = DelayRoute(hybrid); }
    /// A unicast request that gets no answer is given up after this long
    /// when no DELAY_REQ interval is known.
    static constexpr std::uint64_t DEFAULT_ANSWER_WAIT_NS = 1'000'000'000;

    /// The helper's clock identity (its CLOCK_ID frame): our DELAY_REQs must
    /// carry it. No request is made before it is known.
    void set_clock_identity(const mivo_ptp::ClockIdentity& clock_identity);

    Step on_message(const message::ReceivedMessage& message);
    /// Lets the time pass without a message: the master followed is lost
    /// once its ANNOUNCEs stop for the receipt timeout.
    Step on_time(std::uint64_t now_ns);
    /// When the master followed stops qualifying unless an ANNOUNCE comes.
    std::optional<std::uint64_t> master_expiry() const;
    std::optional<Measurement> on_send_time_ack(const mivo_ptp::SendTimeAckFrame& ack);
    /// The local time at which the DELAY_REQ waiting for its moment is due.
    std::optional<std::uint64_t> request_moment() const;
    /// The waiting DELAY_REQ, once its moment is not after `now_ns`.
    std::optional<OutgoingMessage> take_due_request(std::uint64_t now_ns);

    const std::optional<Master>& master() const noexcept { return master_; }
    const masters::ForeignMasters& masters() const noexcept { return masters_; }
    const DelayRoute& route() const noexcept { return route_; }
    /// The log2 seconds between the followed master's SYNCs, once one said.
    std::optional<std::int8_t> sync_log_interval() const noexcept { return sync_log_interval_; }
    /// The log2 seconds between DELAY_REQs now in force, if any is: the one
    /// set, else the master's, else the profile's default.
    std::optional<std::int8_t> delay_req_interval() const;
    /// Our port identity, once the clock identity is known.
    std::optional<mivo_ptp::PortIdentity> port_identity() const;
    /// Exchanges completed but not taken (delay_check.hpp), and SYNCs
    /// dropped as copies, since the start.
    std::uint64_t exchanges_refused() const noexcept { return exchanges_refused_; }
    std::uint64_t syncs_repeated() const noexcept { return syncs_repeated_; }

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
        delay::EndToEndExchange exchange;
        bool have_t3 = false;
        bool have_t4 = false;
        /// Local receive time of the DELAY_RESP.
        std::uint64_t answered_ns = 0;
    };

    bool from_master(const message::ReceivedMessage& message) const;
    void choose_master(std::uint64_t now_ns, Step& step);
    /// A SYNC whose DELAY_REQ waits for its drawn moment.
    struct Scheduled {
        WaitingSync sync;
        mivo_ptp::PtpTimestamp t1;
        std::uint64_t due_ns = 0;
        /// How long a unicast request waits for its answer.
        std::uint64_t answer_wait_ns = 0;
    };
    /// A request's slot: the interval its moment is drawn within (0: none
    /// known, at once) and how long its answer may take.
    struct Slot {
        std::uint64_t interval_ns = 0;
        std::uint64_t answer_wait_ns = 0;
    };

    /// The slot, if a SYNC received at t2 may be answered.
    std::optional<Slot> request_due(std::uint64_t t2);
    /// Answers the SYNC at its drawn moment; the step gets it if that is now.
    Step schedule(const WaitingSync& sync, const mivo_ptp::PtpTimestamp& t1, const Slot& slot);
    Step on_sync(const message::ReceivedMessage& message);
    Step on_precise_sync(const WaitingSync& sync, const mivo_ptp::PtpTimestamp& t1);
    Step on_follow_up(const message::ReceivedMessage& message);
    std::optional<Measurement> on_delay_resp(const message::ReceivedMessage& message);
    OutgoingMessage open_exchange(const Scheduled& due, std::uint64_t now_ns);
    OpenExchange* find_open(std::uint16_t sequence_id);
    std::optional<Measurement> complete_if_ready(std::uint16_t sequence_id);

    std::uint8_t domain_;
    std::optional<mivo_ptp::ClockIdentity> clock_identity_;
    std::optional<Master> master_;
    masters::ForeignMasters masters_;
    std::optional<std::int8_t> fixed_log_interval_;
    /// From the latest DELAY_RESP of the master.
    std::optional<std::int8_t> master_log_interval_;
    /// The profile's logMinDelayReqInterval, while neither of the above is known.
    std::optional<std::int8_t> default_log_interval_;
    /// From the latest SYNC of the master: the slot of a request while no
    /// DELAY_REQ interval is known.
    std::optional<std::int8_t> sync_log_interval_;
    /// Local time from which the next DELAY_REQ may go.
    std::optional<std::uint64_t> next_request_ns_;
    std::optional<WaitingSync> waiting_sync_;
    DrawDelay draw_;
    std::optional<Scheduled> scheduled_;
    std::deque<OpenExchange> open_;
    DelayRoute route_;
    std::uint16_t next_sequence_id_ = 0;
    delay::DelayScreen screen_;
    SequenceWindow syncs_taken_;
    std::uint64_t exchanges_refused_ = 0;
    std::uint64_t syncs_repeated_ = 0;
};

}  // namespace mivo_ptp::slave
