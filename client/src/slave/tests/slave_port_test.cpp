/*
 * Drives a SlavePort by hand with PTP messages and checks the step each one returns; no socket or
 * clock is involved, as every time is passed in as nanoseconds. The helpers build wire messages
 * and read them back through read_message, so the port sees parsed input. An exchange runs from
 * ANNOUNCEs that qualify a master, over a SYNC (with its FOLLOW_UP if two-step) that gives t1 and
 * t2 and leads to a DELAY_REQ, to the send-time ack with t3 and the DELAY_RESP with t4, these two
 * in either order. The port needs its clock identity before it can make a request. Later tests
 * cover the drawn sending moment, the request rate, duplicated messages and impossible timestamps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "slave/message.hpp"
#include "mivo_ptp/ptp.hpp"
#include "slave/slave_port.hpp"

namespace mivo_ptp::slave {
namespace {

using mivo_ptp::ClockIdentity;
using mivo_ptp::PortIdentity;
using mivo_ptp::PtpTimestamp;

// HELPER is the slave's own identity: it must appear as the source of the DELAY_REQs and as the
// requester in the DELAY_RESPs meant for it.
const ClockIdentity HELPER = mivo_ptp::clock_identity_from_u64(0x02AABBFFFECCDDEE);
const ClockIdentity MASTER = mivo_ptp::clock_identity_from_u64(0x001122FFFE334455);
const ClockIdentity OTHER = mivo_ptp::clock_identity_from_u64(0x0A0B0CFFFE0D0E0F);
constexpr std::uint8_t DOMAIN = 4;

// Overwrites two header fields in place, both big-endian: the flags in bytes 6 and 7, the
// correction in bytes 8 to 15. The message must therefore be at least 16 bytes long. A correction
// of 98'304 (0x18000, 1.5 ns) ends in the bytes 01 80 00. The cast to unsigned makes the shifts
// plain bit moves for a negative correction too.
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> message, std::int64_t correction,
                                  std::uint16_t flags) {
    for (int i = 0; i < 8; ++i) {
        message[8 + i] =
            static_cast<std::uint8_t>(static_cast<std::uint64_t>(correction) >> (56 - 8 * i));
    }
    message[6] = static_cast<std::uint8_t>(flags >> 8);
    message[7] = static_cast<std::uint8_t>(flags);
    return message;
}

// Turns wire bytes into what the port takes, with the receive time and the interface attached.
// Callers must pass bytes that read_message accepts.
message::ReceivedMessage received(std::vector<std::uint8_t> bytes, std::uint64_t at,
                                  std::uint8_t interface_index = 0) {
    std::optional<message::ReceivedMessage> m =
        message::read_message(mivo_ptp::PacketFrame{false, interface_index, at, std::move(bytes)});
    EXPECT_TRUE(m.has_value());
    return *m;
}

// A lower priority_1 is better, so a 1 here beats the 128 of an ordinary master. The sequence id
// is 0 in each of these ANNOUNCEs; it is the second one received that qualifies the master, not a
// growing id.
message::ReceivedMessage announce(const ClockIdentity& from, std::uint8_t domain = DOMAIN,
                                  std::uint64_t at = 1, std::uint8_t priority_1 = 128) {
    mivo_ptp::AnnounceFields fields;
    fields.grandmaster_identity = from;
    fields.grandmaster_priority_1 = priority_1;
    return received(mivo_ptp::build_announce(from, 1, 0, domain, fields), at);
}

// Two ANNOUNCEs qualify a master.
void hear_twice(SlavePort& slave, const ClockIdentity& from) {
    slave.on_message(announce(from, DOMAIN, 1));
    slave.on_message(announce(from, DOMAIN, 2));
}

// The SYNCs of most cases name no interval (logMessageInterval 0x7F), so
// that without a DELAY_RESP's interval each SYNC is answered.
constexpr std::int8_t NO_INTERVAL = 0x7F;

// The field is one signed byte holding a power of two in seconds: -1 is stored as 0xFF and means
// half a second.
std::vector<std::uint8_t> with_interval(std::vector<std::uint8_t> message, std::int8_t log_interval) {
    message[mivo_ptp::wire::LOG_MESSAGE_INTERVAL_AT] = static_cast<std::uint8_t>(log_interval);
    return message;
}

// The flag 0x0200 marks the SYNC as two-step. Its own timestamp is left at zero, because t1 comes
// with the FOLLOW_UP.
message::ReceivedMessage two_step_sync(std::uint16_t seq, std::uint64_t t2, std::int64_t corr,
                                       std::uint8_t interface_index = 0,
                                       const ClockIdentity& from = MASTER) {
    return received(with_interval(patched(mivo_ptp::build_sync(from, 1, seq, DOMAIN, {}), corr, 0x0200), NO_INTERVAL),
                    t2, interface_index);
}

// With the two-step flag clear, t1 is the timestamp in the SYNC itself and no FOLLOW_UP is needed.
message::ReceivedMessage one_step_sync(std::uint16_t seq, std::uint64_t t2, PtpTimestamp t1,
                                       std::int64_t corr, std::int8_t log_interval = NO_INTERVAL) {
    return received(with_interval(patched(mivo_ptp::build_sync(MASTER, 1, seq, DOMAIN, t1), corr, 0), log_interval),
                    t2);
}

// The receive time 9 has no part in the exchange: t1 is read from the message and t2 belongs to
// the SYNC.
message::ReceivedMessage follow_up(std::uint16_t seq, PtpTimestamp t1, std::int64_t corr) {
    return received(patched(mivo_ptp::build_follow_up(MASTER, 1, seq, DOMAIN, t1), corr, 0), 9);
}

// By default addressed to {HELPER, 1}, the source port of the slave's requests; another requester
// makes it an answer to somebody else.
message::ReceivedMessage delay_resp(std::uint16_t seq, PtpTimestamp t4, std::int64_t corr,
                                    const PortIdentity& requester = {HELPER, 1}) {
    return received(
        patched(mivo_ptp::build_delay_resp(MASTER, 1, seq, DOMAIN, t4, requester), corr, 0), 9);
}

// Reports t3, the moment a DELAY_REQ left. It is matched to its request by message type, domain
// and sequence id.
mivo_ptp::SendTimeAckFrame ack(std::uint16_t seq, std::uint64_t t3) {
    return {t3, mivo_ptp::PTP_DELAY_REQ, DOMAIN, seq};
}

// Most tests answer at once: the drawn moment is the SYNC itself.
std::uint64_t no_wait(std::uint64_t) { return 0; }

// A slave that already follows MASTER, so the next SYNC can lead to a request, whose sequence id
// is 0. The ANNOUNCEs were heard at 1 and 2 ns and hold for 6 s; T2 at 5 s still falls within
// that, but a test that runs on much longer has to send more ANNOUNCEs.
SlavePort ready_slave(SlavePort::DrawDelay draw = no_wait) {
    SlavePort slave(DOMAIN, std::move(draw));
    slave.set_clock_identity(HELPER);
    hear_twice(slave, MASTER);
    return slave;
}

// The numbers of the hand-computed exchange of the delay tests: delay 1000.25
// ns, master 1700000000.123456789 s ahead, corrections 1.5 + 2.25 and 0.75 ns.
constexpr PtpTimestamp T1{1'700'000'005, 123'455'785};
// In the slave's time, T1 is 1004 ns before T2 and T4 is 1001 ns after T3. Less the corrections of
// 3.75 ns and 0.75 ns, both directions give 1000.25 ns.
constexpr std::uint64_t T2 = 5'000'000'000;
constexpr std::uint64_t T3 = 5'000'300'000;
constexpr PtpTimestamp T4{1'700'000'005, 123'757'790};
// Master minus slave in whole nanoseconds, so it is positive when the master is ahead.
constexpr std::int64_t OFFSET = 1'700'000'000'123'456'789;

TEST(SlavePort, FollowsTheBestQualifiedMasterOfItsDomain) {
    SlavePort slave(DOMAIN);
    slave.set_clock_identity(HELPER);
    // OTHER has the better priority and would win, but it speaks in another domain, so even its
    // second ANNOUNCE chooses nothing.
    EXPECT_FALSE(slave.on_message(announce(OTHER, DOMAIN + 1, 1, 1)).master_chosen);
    EXPECT_FALSE(slave.on_message(announce(OTHER, DOMAIN + 1, 2, 1)).master_chosen);
    // A first ANNOUNCE is reported as a new master heard, but not yet as one to follow.
    Step heard = slave.on_message(announce(MASTER, DOMAIN, 3));
    EXPECT_FALSE(heard.master_chosen);
    ASSERT_TRUE(heard.heard);
    EXPECT_EQ(heard.heard_change, masters::Change::New);
    Step second = slave.on_message(announce(MASTER, DOMAIN, 4));
    ASSERT_TRUE(second.master_chosen);
    EXPECT_EQ(second.master_chosen->port_identity, (PortIdentity{MASTER, 1}));

    // A better master in the domain takes over once qualified, and the
    // exchange open with the old one is dropped.
    ASSERT_TRUE(slave.on_message(one_step_sync(1, T2, T1, 0)).request);
    // One ANNOUNCE of the better master is not enough: until the second, the slave stays with
    // MASTER.
    EXPECT_FALSE(slave.on_message(announce(OTHER, DOMAIN, 5, 1)).master_chosen);
    Step better = slave.on_message(announce(OTHER, DOMAIN, 6, 1));
    ASSERT_TRUE(better.master_chosen);
    EXPECT_EQ(better.master_chosen->port_identity, (PortIdentity{OTHER, 1}));
    // Request 0 was sent to the old master. This ack and the DELAY_RESP would have completed it,
    // so no measurement shows that the exchange is gone.
    slave.on_send_time_ack(ack(0, T3));
    EXPECT_FALSE(slave.on_message(delay_resp(0, T4, 0)).measurement);
}

// Hearing itself, for instance through a loop in the network, must not make the slave its own
// master. The priority of 1 would win against an ordinary master, and yet the identity is not even
// listed among those heard.
TEST(SlavePort, NeverFollowsAPortWithItsOwnClockIdentity) {
    SlavePort slave(DOMAIN);
    slave.set_clock_identity(HELPER);
    slave.on_message(announce(HELPER, DOMAIN, 1, 1));
    EXPECT_FALSE(slave.on_message(announce(HELPER, DOMAIN, 2, 1)).master_chosen);
    EXPECT_TRUE(slave.masters().all().empty());
}

TEST(SlavePort, LetsGoOfAMasterWhoseAnnouncesStop) {
    SlavePort slave = ready_slave();
    // Announce interval 2 s, receipt time-out 3 intervals after the last at 2 ns.
    std::uint64_t late = 2 + 3 * 2'000'000'000ULL + 1;
    // The SYNC comes from a port the slave does not follow. It only brings a later time,
    // 6'000'000'003 ns, which is 1 ns beyond the limit, and that is enough for the loss to be
    // noticed.
    Step step = slave.on_message(received(
        patched(mivo_ptp::build_sync(OTHER, 1, 1, DOMAIN, T1), 0, 0), late));
    EXPECT_TRUE(step.master_lost);
    EXPECT_FALSE(slave.master());
}

TEST(SlavePort, SendsDelayReqsNoFasterThanTheMastersInterval) {
    SlavePort slave = ready_slave();
    // The DELAY_RESP says 2^-1 s; SYNCs come every 1/8 s.
    ASSERT_TRUE(slave.on_message(one_step_sync(0, T2, T1, 0)).request);
    std::vector<std::uint8_t> resp =
        patched(mivo_ptp::build_delay_resp(MASTER, 1, 0, DOMAIN, T4, {HELPER, 1}), 0, 0);
    // Byte 33 of the header is the logMessageInterval; -1 asks for no more than one request each
    // 2^-1 s.
    resp[33] = static_cast<std::uint8_t>(-1);
    slave.on_message(received(resp, T2 + 1));
    EXPECT_EQ(slave.delay_req_interval(), -1);
    std::vector<int> answered;
    for (std::uint16_t i = 1; i <= 16; ++i) {
        std::uint64_t t2 = T2 + i * 125'000'000ULL;
        // The ANNOUNCEs of ready_slave run out just after 6 s and the SYNCs here go on to 7 s, so
        // the master has to be kept alive 1 ns before each SYNC.
        slave.on_message(announce(MASTER, DOMAIN, t2 - 1));
        if (slave.on_message(one_step_sync(i, t2, T1, 0)).request) {
            answered.push_back(i);
        }
    }
    // SYNC 1 is still answered, since request 0 went out before an interval was known. From then
    // on 0.5 s / 0.125 s = 4 SYNCs pass from one answer to the next.
    EXPECT_EQ(answered, (std::vector<int>{1, 5, 9, 13}));
    slave.set_delay_req_interval(-7);
    EXPECT_TRUE(slave.on_message(one_step_sync(17, T2 + 17 * 125'000'000ULL, T1, 0)).request);
}

TEST(SlavePort, AnswersATwoStepSyncAfterItsFollowUpAndMeasures) {
    SlavePort slave = ready_slave();
    // A two-step SYNC alone gives no request; the port keeps its t2, correction and interface
    // until the FOLLOW_UP with the same sequence id comes.
    EXPECT_FALSE(slave.on_message(two_step_sync(17, T2, 98'304, 2)).request);
    Step step = slave.on_message(follow_up(17, T1, 147'456));
    ASSERT_TRUE(step.request);
    EXPECT_EQ(step.request->interface_index, 2);  // where the SYNC came from
    std::optional<mivo_ptp::PtpHeaderView> req = mivo_ptp::read_ptp_header(step.request->message);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->header.message_type, mivo_ptp::PTP_DELAY_REQ);
    EXPECT_EQ(req->header.domain_number, DOMAIN);
    EXPECT_EQ(req->header.source_port_identity, (PortIdentity{HELPER, 1}));
    // The id inside the message and the one reported beside it must agree, because the ack and the
    // DELAY_RESP are matched by it.
    EXPECT_EQ(req->header.sequence_id, step.request->sequence_id);
    EXPECT_EQ(step.request->message.size(), mivo_ptp::PTP_DELAY_REQ_SIZE);

    std::uint16_t seq = step.request->sequence_id;
    // The ack adds t3 only; the exchange stays open until t4 is there.
    EXPECT_FALSE(slave.on_send_time_ack(ack(seq, T3)));
    Step done = slave.on_message(delay_resp(seq, T4, 49'152));
    ASSERT_TRUE(done.measurement);
    EXPECT_EQ(done.measurement->sequence_id, seq);
    EXPECT_EQ(done.measurement->sync_sequence_id, 17);
    // Both corrections belong to the way from master to slave and are added: 1.5 + 2.25 = 3.75 ns,
    // or 245'760 in units of 2^-16 ns.
    EXPECT_EQ(done.measurement->exchange.sync_correction, 98'304 + 147'456);
    // 1000.25 has an exact binary form, so it can be compared without a tolerance.
    EXPECT_EQ(done.measurement->result.mean_path_delay_ns, 1000.25);
    EXPECT_EQ(done.measurement->result.offset_ns, OFFSET);
}

TEST(SlavePort, AnswersAOneStepSyncAtOnceWithItsOwnTimeAndCorrection) {
    SlavePort slave = ready_slave();
    // The correction is the whole 3.75 ns that the two-step test splits over two messages, so the
    // results must be the same.
    Step step = slave.on_message(one_step_sync(3, T2, T1, 245'760));
    ASSERT_TRUE(step.request);
    // A FOLLOW_UP after a one-step SYNC is not waited for and changes nothing.
    EXPECT_FALSE(slave.on_message(follow_up(3, {1, 1}, 65'536'000)).request);
    std::uint16_t seq = step.request->sequence_id;
    slave.on_send_time_ack(ack(seq, T3));
    Step done = slave.on_message(delay_resp(seq, T4, 49'152));
    ASSERT_TRUE(done.measurement);
    // Still the SYNC's own time: the {1, 1} and the 1000 ns correction of the late FOLLOW_UP must
    // not have got in.
    EXPECT_EQ(done.measurement->exchange.t1, T1);
    EXPECT_EQ(done.measurement->result.mean_path_delay_ns, 1000.25);
    EXPECT_EQ(done.measurement->result.offset_ns, OFFSET);
}

TEST(SlavePort, CompletesWhenTheDelayRespComesBeforeTheAck) {
    SlavePort slave = ready_slave();
    Step step = slave.on_message(one_step_sync(3, T2, T1, 245'760));
    ASSERT_TRUE(step.request);
    std::uint16_t seq = step.request->sequence_id;
    // The DELAY_RESP can overtake the report of the send time. Its t4 is then kept, and the
    // measurement comes out of on_send_time_ack instead of a step.
    EXPECT_FALSE(slave.on_message(delay_resp(seq, T4, 49'152)).measurement);
    std::optional<Measurement> done = slave.on_send_time_ack(ack(seq, T3));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->result.offset_ns, OFFSET);
}

// Requests count from 0 on their own and do not take over the ids of the SYNCs, here 100 to 103.
// None of them is answered, so an open exchange does not hold back the next request.
TEST(SlavePort, NumbersItsRequestsOneAfterAnother) {
    SlavePort slave = ready_slave();
    for (std::uint16_t want = 0; want < 4; ++want) {
        Step step = slave.on_message(one_step_sync(static_cast<std::uint16_t>(100 + want), T2, T1, 0));
        ASSERT_TRUE(step.request);
        EXPECT_EQ(step.request->sequence_id, want);
    }
}

// Each case starts from a slave that follows MASTER and sends its first
// request (sequence id 0) for a SYNC; the inputs must then lead to nothing.
struct IgnoredCase {
    const char* name;
    std::function<bool(SlavePort&)> acts;  // true if anything happened
};

// Looks only at the results that would mean progress in an exchange or a change of master; that a
// port was merely heard is not counted.
bool step_did_something(const Step& s) { return s.request || s.measurement || s.master_chosen; }

TEST(SlavePort, IgnoresWhatIsNotPartOfItsExchange) {
    const IgnoredCase cases[] = {
        {"SYNC of a master it does not follow",
         [](SlavePort& s) {
             return step_did_something(s.on_message(received(
                 patched(mivo_ptp::build_sync(OTHER, 1, 1, DOMAIN, T1), 0, 0), T2)));
         }},
        {"SYNC of its master from another port",
         [](SlavePort& s) {
             return step_did_something(s.on_message(received(
                 patched(mivo_ptp::build_sync(MASTER, 2, 1, DOMAIN, T1), 0, 0), T2)));
         }},
        {"SYNC of its master in another domain",
         [](SlavePort& s) {
             return step_did_something(s.on_message(received(
                 patched(mivo_ptp::build_sync(MASTER, 1, 1, DOMAIN + 1, T1), 0, 0), T2)));
         }},
        {"FOLLOW_UP of another sequence id than the waiting SYNC",
         [](SlavePort& s) {
             // SYNC 40 is waiting for its t1; a FOLLOW_UP with id 41 must not supply it.
             s.on_message(two_step_sync(40, T2, 0));
             return step_did_something(s.on_message(follow_up(41, T1, 0)));
         }},
        {"DELAY_RESP for another clock",
         [](SlavePort& s) {
             // With t3 already given, t4 is all that the exchange lacks, so a DELAY_RESP taken by
             // mistake would show at once as a measurement.
             s.on_send_time_ack(ack(0, T3));
             return step_did_something(s.on_message(delay_resp(0, T4, 0, {OTHER, 1})));
         }},
        {"DELAY_RESP for another port of our clock",
         [](SlavePort& s) {
             s.on_send_time_ack(ack(0, T3));
             return step_did_something(s.on_message(delay_resp(0, T4, 0, {HELPER, 2})));
         }},
        {"DELAY_RESP with another sequence id",
         [](SlavePort& s) {
             s.on_send_time_ack(ack(0, T3));
             return step_did_something(s.on_message(delay_resp(1, T4, 0)));
         }},
        {"ack of another message type",
         [](SlavePort& s) {
             // Here the DELAY_RESP goes first, so that t3 alone is missing and a wrongly accepted
             // ack would complete the exchange.
             s.on_message(delay_resp(0, T4, 0));
             return s.on_send_time_ack({T3, mivo_ptp::PTP_SYNC, DOMAIN, 0}).has_value();
         }},
        {"ack from another domain",
         [](SlavePort& s) {
             s.on_message(delay_resp(0, T4, 0));
             return s.on_send_time_ack({T3, mivo_ptp::PTP_DELAY_REQ, DOMAIN + 1, 0}).has_value();
         }},
        {"a second DELAY_RESP after the exchange completed",
         [](SlavePort& s) {
             s.on_send_time_ack(ack(0, T3));
             s.on_message(delay_resp(0, T4, 0));
             // The first DELAY_RESP closed the exchange, so its repetition finds nothing open
             // under id 0.
             return step_did_something(s.on_message(delay_resp(0, T4, 0)));
         }},
    };
    for (const IgnoredCase& c : cases) {
        SCOPED_TRACE(c.name);
        SlavePort slave = ready_slave();
        ASSERT_TRUE(slave.on_message(one_step_sync(1, T2, T1, 0)).request);
        EXPECT_FALSE(c.acts(slave));
    }
}

// A master can be qualified without the identity, but a request needs it as its source. Setting it
// later is enough: the next SYNC is answered without new ANNOUNCEs.
TEST(SlavePort, MakesNoRequestBeforeItKnowsTheHelpersClockIdentity) {
    SlavePort slave(DOMAIN);
    hear_twice(slave, MASTER);
    EXPECT_FALSE(slave.on_message(one_step_sync(1, T2, T1, 0)).request);
    slave.set_clock_identity(HELPER);
    EXPECT_TRUE(slave.on_message(one_step_sync(2, T2, T1, 0)).request);
}

TEST(SlavePort, GivesUpTheOldestExchangeWhenTooManyAreOpen) {
    SlavePort slave = ready_slave();
    // The loop runs once more than the limit, so requests 0 to MAX_OPEN_EXCHANGES are sent and the
    // last one pushes out request 0.
    for (std::size_t i = 0; i <= SlavePort::MAX_OPEN_EXCHANGES; ++i) {
        ASSERT_TRUE(slave.on_message(one_step_sync(static_cast<std::uint16_t>(1 + i), T2, T1, 0)).request);
    }
    slave.on_send_time_ack(ack(0, T3));
    EXPECT_FALSE(slave.on_message(delay_resp(0, T4, 0)).measurement);
    std::uint16_t newest = SlavePort::MAX_OPEN_EXCHANGES;
    slave.on_send_time_ack(ack(newest, T3));
    EXPECT_TRUE(slave.on_message(delay_resp(newest, T4, 0)).measurement);
    // Request 1 is now the oldest one still open; its completion shows that just one exchange was
    // given up.
    slave.on_send_time_ack(ack(1, T3));
    EXPECT_TRUE(slave.on_message(delay_resp(1, T4, 0)).measurement);
}

}  // namespace
}  // namespace mivo_ptp::slave

namespace mivo_ptp::slave {
namespace {

// The interval that a log value of -1 stands for, 2^-1 s.
constexpr std::uint64_t HALF_SECOND = 500'000'000;

// The draw function is handed the request interval and returns how long after the SYNC the request
// is to go. A draw of 0 puts the request in the step itself; otherwise the port holds it until
// take_due_request is called with a time at or after the moment.
TEST(SlavePort, SendsTheDelayReqAtTheDrawnMomentAfterTheSync) {
    struct MomentCase {
        const char* name;
        bool two_step;
        std::uint64_t drawn;
    };
    const MomentCase cases[] = {
        {"one-step, at once", false, 0},
        {"one-step, 1 ns later", false, 1},
        {"one-step, last ns of the interval", false, HALF_SECOND - 1},
        {"two-step, 60 ms later", true, 60'000'000},
    };
    for (const MomentCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t asked = 0;
        // Notes the interval offered and returns the row's fixed delay. It refers to locals of
        // this loop, which are declared before the slave and so outlive it.
        SlavePort slave = ready_slave([&](std::uint64_t interval) {
            asked = interval;
            return c.drawn;
        });
        slave.set_delay_req_interval(-1);
        // For a two-step SYNC the comma drops the step of the SYNC and keeps that of the
        // FOLLOW_UP, the message that completes t1 and so leads to the request.
        Step step = c.two_step ? (slave.on_message(two_step_sync(3, T2, 0)),
                                  slave.on_message(follow_up(3, T1, 0)))
                               : slave.on_message(one_step_sync(3, T2, T1, 0));
        EXPECT_EQ(asked, HALF_SECOND);
        // Counted from the SYNC's arrival. The FOLLOW_UP is stamped 9 ns, so a moment counted from
        // it would be far off.
        std::uint64_t due = T2 + c.drawn;
        std::optional<OutgoingMessage> request = std::move(step.request);
        if (c.drawn > 0) {
            ASSERT_FALSE(request);
            EXPECT_EQ(slave.request_moment(), due);
            // One nanosecond early gives nothing, while the poll that comes 1 ns late still gets
            // the request.
            EXPECT_FALSE(slave.take_due_request(due - 1));
            request = slave.take_due_request(due + 1);
        }
        ASSERT_TRUE(request);
        EXPECT_FALSE(slave.request_moment());
        // A request is handed out once; a later poll, even a whole interval on, finds none.
        EXPECT_FALSE(slave.take_due_request(due + HALF_SECOND));
        // The exchange still pairs the SYNC's t2 with the ack and DELAY_RESP.
        slave.on_send_time_ack(ack(request->sequence_id, T3));
        std::optional<Measurement> m =
            slave.on_message(delay_resp(request->sequence_id, T4, 0)).measurement;
        ASSERT_TRUE(m);
        EXPECT_EQ(m->sync_sequence_id, 3);
        EXPECT_EQ(m->exchange.t2, T2);
        EXPECT_EQ(m->exchange.t3, T3);
    }
}

// SYNCs every 1/8 s, DELAY_REQs every 1/2 s at most, the caller polling
// every millisecond: one request per interval, spread over it.
TEST(SlavePort, KeepsTheRateWithRandomMoments) {
    // The fixed seed makes the draws, and with them the result, the same in each run.
    SlavePort slave = ready_slave(SlavePort::uniform_draw(7));
    slave.set_delay_req_interval(-1);
    constexpr std::uint64_t SYNC_STEP = 125'000'000;
    constexpr std::uint64_t POLL_STEP = 1'000'000;
    constexpr int INTERVALS = 40;
    std::vector<std::uint64_t> sent;
    // 160 SYNCs of 1/8 s cover 20 s, which is 40 intervals of half a second.
    for (int i = 0; i < INTERVALS * 4; ++i) {
        std::uint64_t t2 = T2 + i * SYNC_STEP;
        // The run is longer than the announce time-out, so the master is renewed just before each
        // SYNC.
        slave.on_message(announce(MASTER, DOMAIN, t2 - 1));
        if (slave.on_message(one_step_sync(static_cast<std::uint16_t>(i), t2, T1, 0)).request) {
            sent.push_back(t2);
        }
        for (std::uint64_t now = t2 + POLL_STEP; now < t2 + SYNC_STEP; now += POLL_STEP) {
            if (slave.take_due_request(std::min(now, t2 + SYNC_STEP - 1))) {
                sent.push_back(now);
            }
        }
    }
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(INTERVALS));
    std::uint64_t earliest = HALF_SECOND;
    std::uint64_t latest = 0;
    for (std::size_t k = 0; k < sent.size(); ++k) {
        // Request k has to fall in interval k. The subtraction is unsigned, so one that came too
        // early wraps round to a huge value and fails the check as well.
        std::uint64_t into = sent[k] - (T2 + k * HALF_SECOND);
        ASSERT_LT(into, HALF_SECOND) << "request " << k;
        earliest = std::min(earliest, into);
        latest = std::max(latest, into);
    }
    // Forty uniform draws leave neither end of the interval empty.
    EXPECT_LT(earliest, HALF_SECOND / 4);
    EXPECT_GT(latest, HALF_SECOND * 3 / 4);
}

// The interval a request's moment is drawn within: the one set, else the
// master's DELAY_RESP's, else (a unicast DELAY_RESP gives 0x7F) the SYNCs'
// own; only with none of them does a request go at once.
TEST(SlavePort, DrawsTheMomentWithinTheSyncIntervalWhenNoDelayReqIntervalIsKnown) {
    constexpr std::uint64_t EIGHTH = 125'000'000;
    // Columns hold log2 values for the intervals and nanoseconds for the slots. The third row has
    // a DELAY_RESP interval of 0 (1 s), so that it differs from the set one and losing to it is
    // visible.
    struct SlotCase {
        const char* name;
        std::optional<std::int8_t> set;
        std::int8_t resp_interval;
        std::int8_t sync_interval;
        std::uint64_t first;  // the slot of the request before any DELAY_RESP
        std::uint64_t want;   // and after it
    };
    const SlotCase cases[] = {
        {"DELAY_RESP without interval: the SYNCs' 2^-3 s", std::nullopt, NO_INTERVAL, -3, EIGHTH, EIGHTH},
        {"DELAY_RESP's 2^-1 s over the SYNCs'", std::nullopt, -1, -3, EIGHTH, HALF_SECOND},
        {"the set 2^-1 s over both", std::int8_t{-1}, 0, -3, HALF_SECOND, HALF_SECOND},
        {"no interval anywhere: at once", std::nullopt, NO_INTERVAL, NO_INTERVAL, 0, 0},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> asked;
        // Half the interval as the delay makes the moment show which interval was used: 62.5 ms
        // for an eighth of a second, 250 ms for half a second.
        SlavePort slave = ready_slave([&](std::uint64_t interval) {
            asked.push_back(interval);
            return interval / 2;
        });
        if (c.set) {
            slave.set_delay_req_interval(*c.set);
        }
        std::optional<OutgoingMessage> first = slave.on_message(one_step_sync(0, T2, T1, 0, c.sync_interval)).request;
        // A slot of 0 means no interval is known; the request is then in the step and there is
        // nothing to take later.
        EXPECT_EQ(first.has_value(), c.first == 0);
        if (!first) {
            EXPECT_FALSE(slave.take_due_request(T2 + c.first / 2 - 1));
            first = slave.take_due_request(T2 + c.first / 2);
        }
        ASSERT_TRUE(first);
        std::vector<std::uint8_t> resp =
            patched(mivo_ptp::build_delay_resp(MASTER, 1, first->sequence_id, DOMAIN, T4, {HELPER, 1}), 0, 0);
        // The interval in this answer may change the slot of the second request, but not that of
        // the first, which is already sent.
        resp[mivo_ptp::wire::LOG_MESSAGE_INTERVAL_AT] = static_cast<std::uint8_t>(c.resp_interval);
        slave.on_send_time_ack(ack(first->sequence_id, T3));
        EXPECT_TRUE(slave.on_message(received(resp, T2 + 1)).measurement);
        // The next slot begins one interval after the first SYNC.
        const std::uint64_t next = T2 + std::max<std::uint64_t>(c.first, 1);
        // With a slot of 0 the next SYNC comes 1 ns later, so that time still moves on.
        slave.on_message(announce(MASTER, DOMAIN, next - 1));
        Step step = slave.on_message(one_step_sync(1, next, T1, 0, c.sync_interval));
        EXPECT_EQ(step.request.has_value(), c.want == 0);
        // If the request went at once there is no moment, and value_or makes the comparison next
        // == next + 0.
        EXPECT_EQ(slave.request_moment().value_or(next), next + c.want / 2);
        // One draw for each request, and one even when no interval is known, with 0 as its
        // argument.
        EXPECT_EQ(asked, (std::vector<std::uint64_t>{c.first, c.want}));
    }
}

// With the profile's default (logMinDelayReqInterval 0) and SYNCs at 8/s,
// a master whose DELAY_RESPs name no interval (0x7F, unicast answers) gets a
// request a second, as before its first answer; one that names an interval,
// or an interval set, rules instead. The moment is still drawn within it.
TEST(SlavePort, FallsBackToTheProfilesDefaultRequestIntervalNotTheSyncRate) {
    constexpr std::uint64_t EIGHTH = 125'000'000;
    constexpr std::uint64_t SECOND = 8 * EIGHTH;
    struct RateCase {
        const char* name;
        std::optional<std::int8_t> set;
        std::int8_t resp_interval;
        std::size_t want_requests;  // over 8 s of SYNCs at 8/s
        std::uint64_t want_slot;
    };
    // A slot is drawn at the first SYNC after the last one ended. A slot of 1 s spans 8 SYNCs, so
    // 64 / 8 = 8 requests; a quarter of a second spans 2, so 32. In the second row the default
    // rules until the first answer, at SYNC 8, so the draws fall at SYNCs 0, 8, 24, 40 and 56,
    // which makes 5.
    const RateCase cases[] = {
        {"answers name none: the default 2^0 s", std::nullopt, NO_INTERVAL, 8, SECOND},
        {"answers name 2^1 s", std::nullopt, 1, 5, 2 * SECOND},
        {"set 2^-2 s raises the rate", std::int8_t{-2}, NO_INTERVAL, 32, SECOND / 4},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> asked;
        // The last nanosecond of the slot is the latest moment allowed, so a request is due 1 ns
        // before the SYNC that opens the next slot.
        SlavePort slave(DOMAIN, [&](std::uint64_t interval) {
            asked.push_back(interval);
            return interval - 1;
        }, SlavePort::ProfileRates{3, 1, std::int8_t{0}});
        slave.set_clock_identity(HELPER);
        hear_twice(slave, MASTER);
        if (c.set) {
            slave.set_delay_req_interval(*c.set);
        }
        // Plays the master: the ack and then a DELAY_RESP with the row's interval complete the
        // exchange, and the interval then applies to the next draw.
        auto answer = [&](const OutgoingMessage& out, std::uint64_t at) {
            slave.on_send_time_ack(ack(out.sequence_id, at));
            std::vector<std::uint8_t> resp = patched(
                mivo_ptp::build_delay_resp(MASTER, 1, out.sequence_id, DOMAIN, T4, {HELPER, 1}), 0, 0);
            resp[mivo_ptp::wire::LOG_MESSAGE_INTERVAL_AT] = static_cast<std::uint8_t>(c.resp_interval);
            slave.on_message(received(resp, at + 1));
        };
        for (std::uint16_t k = 0; k < 64; ++k) {
            const std::uint64_t t2 = T2 + k * EIGHTH;
            // An ANNOUNCE each half second keeps the master from timing out during the 8 s.
            if (k % 4 == 0) {
                slave.on_message(announce(MASTER, DOMAIN, t2));
            }
            // The request drawn at the end of its slot is due just before this SYNC.
            if (std::optional<OutgoingMessage> due = slave.take_due_request(t2)) {
                // Answered before the SYNC of the same time is fed in, so that the interval named
                // here already rules the slot which that SYNC opens. The other way round, the
                // second row would draw another 1 s slot first.
                answer(*due, t2);
            }
            if (std::optional<OutgoingMessage> now = slave.on_message(one_step_sync(k, t2, T1, 0, -3)).request) {
                answer(*now, t2);
            }
        }
        EXPECT_EQ(asked.size(), c.want_requests);
        ASSERT_FALSE(asked.empty());
        // The last draw shows the interval that holds in the end, after the answers have had their
        // say.
        EXPECT_EQ(asked.back(), c.want_slot);
    }
}

// A draw lies from 0 up to but not including the interval, so an interval of 0 or 1 leaves only 0.
TEST(SlavePort, UniformDrawsStayInTheIntervalAndRepeatForASeed) {
    SlavePort::DrawDelay a = SlavePort::uniform_draw(42);
    SlavePort::DrawDelay b = SlavePort::uniform_draw(42);
    EXPECT_EQ(a(0), 0U);
    EXPECT_EQ(a(1), 0U);
    // Both generators must see the same calls before their results can be compared one by one.
    b(0);
    b(1);
    for (int i = 0; i < 100; ++i) {
        std::uint64_t x = a(1000);
        EXPECT_LT(x, 1000U);
        EXPECT_EQ(x, b(1000));
    }
}

}  // namespace
}  // namespace mivo_ptp::slave

namespace mivo_ptp::slave {
namespace {

// Unlike announce, this takes the sequence id and the interface, so that two copies of one message
// can be told from two messages.
message::ReceivedMessage announce_on(std::uint8_t interface_index, std::uint16_t seq, std::uint64_t at) {
    mivo_ptp::AnnounceFields fields;
    fields.grandmaster_identity = MASTER;
    return received(mivo_ptp::build_announce(MASTER, 1, seq, DOMAIN, fields), at, interface_index);
}

// Names an interval of 2^-3 s, the true spacing of the SYNCs in the test below.
message::ReceivedMessage one_step_sync_on(std::uint8_t interface_index, std::uint16_t seq,
                                          std::uint64_t t2) {
    return received(with_interval(patched(mivo_ptp::build_sync(MASTER, 1, seq, DOMAIN, T1), 0, 0), -3),
                    t2, interface_index);
}

// The master on a segment that interfaces 0 and 1 share: every message
// twice, the copies in an order that changes. One master, chosen once (at
// its second ANNOUNCE), on the interface first heard; one point per SYNC,
// the requests on that interface.
TEST(SlavePort, FollowsAMasterHeardOnTwoInterfacesOnOneOfThemOnly) {
    SlavePort slave(DOMAIN, no_wait);
    slave.set_clock_identity(HELPER);
    int chosen = 0;
    int points = 0;
    std::vector<std::uint8_t> requested_on;
    for (std::uint16_t i = 0; i < 40; ++i) {
        std::uint64_t at = 1'000'000'000ULL + i * 125'000'000ULL;
        // Interface 1 delivers first when i is a multiple of 3, which includes i = 0, so the
        // master is first heard there.
        std::uint8_t first = (i % 3 == 0) ? 1 : 0;
        for (std::uint8_t interface_index : {first, static_cast<std::uint8_t>(1 - first)}) {
            // The copy on interface 1 is stamped 5 us later even when it is delivered first, so
            // receive times do not rise from call to call.
            std::uint64_t t = at + interface_index * 5'000;
            std::vector<Step> steps;
            // An ANNOUNCE goes out once a second, ahead of the SYNC on the same interface; its id
            // i / 8 is the same for both copies.
            if (i % 8 == 0) {
                steps.push_back(slave.on_message(announce_on(interface_index, i / 8, t)));
            }
            steps.push_back(slave.on_message(one_step_sync_on(interface_index, i, t + 1'000)));
            for (const Step& s : steps) {
                // Summed over both interfaces, so a second choice caused by a copy would show as
                // 2.
                chosen += s.master_chosen ? 1 : 0;
                EXPECT_FALSE(s.master_lost);
                if (s.sync) {
                    ++points;
                    EXPECT_EQ(s.sync->interface_index, 1);
                }
                if (s.request) {
                    requested_on.push_back(s.request->interface_index);
                }
            }
        }
    }
    EXPECT_EQ(chosen, 1);
    ASSERT_TRUE(slave.master());
    EXPECT_EQ(slave.master()->interface_index, 1);  // the first ANNOUNCE came on 1
    // The two copies of the ANNOUNCE at i = 0 count as one, so the master qualifies only at i = 8,
    // before SYNC 8 arrives on interface 1. That leaves 40 - 8 = 32 points; taking the copies too
    // would give more.
    EXPECT_EQ(points, 32);  // SYNCs 8 to 39
    EXPECT_FALSE(requested_on.empty());
    EXPECT_TRUE(std::ranges::all_of(requested_on, [](std::uint8_t i) { return i == 1; }));
}

struct RepeatCase {
    const char* name;
    /// (sequence id, two-step, FOLLOW_UP) in order; t2 grows by 300 us each.
    std::vector<std::tuple<std::uint16_t, bool, bool>> messages;
    /// The t2 of each point, in units of 300 us.
    std::vector<int> points_at;
};

TEST(SlavePort, ASyncWithASequenceIdTakenAlreadyIsNoSecondPoint) {
    // The place of a message in its row gives its t2. In the first row the repetition is message 1
    // and gives nothing, and SYNC 2 is message 2, hence {0, 2}. In the third row the point is at
    // 0, so the repeated SYNC does not replace the t2 of the first.
    const RepeatCase cases[] = {
        {"one-step, repeated", {{1, false, false}, {1, false, false}, {2, false, false}}, {0, 2}},
        {"one-step, repeated after others",
         {{1, false, false}, {2, false, false}, {3, false, false}, {1, false, false}}, {0, 1, 2}},
        {"two-step, the SYNC repeated before its FOLLOW_UP",
         {{5, true, false}, {5, true, false}, {5, true, true}}, {0}},
        {"two-step, the pair repeated",
         {{5, true, false}, {5, true, true}, {5, true, false}, {5, true, true}}, {0}},
    };
    for (const RepeatCase& c : cases) {
        SCOPED_TRACE(c.name);
        SlavePort slave = ready_slave();
        std::vector<int> points;
        int n = 0;
        // A FOLLOW_UP has no use for t2 but still takes up a place, so the numbers in points_at
        // count all messages of the row.
        for (auto [seq, two_step, is_follow_up] : c.messages) {
            std::uint64_t t2 = T2 + static_cast<std::uint64_t>(n) * 300'000;
            Step step = is_follow_up ? slave.on_message(follow_up(seq, T1, 0))
                        : two_step   ? slave.on_message(two_step_sync(seq, t2, 0))
                                     : slave.on_message(one_step_sync(seq, t2, T1, 0));
            if (step.sync) {
                // Turns t2 back into the place of the SYNC it came from.
                points.push_back(static_cast<int>((step.sync->t2 - T2) / 300'000));
            }
            ++n;
        }
        EXPECT_EQ(points, c.points_at);
    }
}

// A DELAY_RESP for our request with the master's identity and a wild
// receiveTimestamp: no measurement; the master's own answer still counts.
TEST(SlavePort, TakesNoMeasurementFromADelayRespNoPathCouldGive) {
    // With no corrections the true round trip is 1004 + 1001 ns. A t4 one second late makes the
    // mean delay about 500 ms, one second early about -500 ms; the last row is the largest value
    // the 48-bit seconds field can hold.
    const PtpTimestamp wild[] = {{T4.seconds + 1, T4.nanoseconds},
                                 {T4.seconds - 1, T4.nanoseconds},
                                 {0xFFFF'FFFF'FFFF, 0}};
    for (const PtpTimestamp& t4 : wild) {
        SCOPED_TRACE(t4.seconds);
        SlavePort slave = ready_slave();
        Step step = slave.on_message(one_step_sync(1, T2, T1, 0));
        ASSERT_TRUE(step.request);
        slave.on_send_time_ack(ack(step.request->sequence_id, T3));
        EXPECT_FALSE(slave.on_message(delay_resp(step.request->sequence_id, t4, 0)).measurement);
        // The refusal is counted, so it can be told from a DELAY_RESP that was never matched to
        // the exchange.
        EXPECT_EQ(slave.exchanges_refused(), 1u);
        // A new SYNC id is needed, as a repeated one would be dropped; the exchange it opens must
        // complete as if the refused answer had not come.
        Step next = slave.on_message(one_step_sync(2, T2, T1, 0));
        ASSERT_TRUE(next.request);
        slave.on_send_time_ack(ack(next.request->sequence_id, T3));
        EXPECT_TRUE(slave.on_message(delay_resp(next.request->sequence_id, T4, 0)).measurement);
    }
}

}  // namespace
}  // namespace mivo_ptp::slave
