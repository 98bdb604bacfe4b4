// The session against a stand-in child whose output is given byte for byte,
// and against an echoing child that returns what the session sends.
#include <gtest/gtest.h>

#include "mivo_ptp/ptp.hpp"
#include "mivo_ptp/session.hpp"
#include "wire/tests/test_bytes.hpp"

namespace mivo_ptp {
namespace {

using namespace std::chrono_literals;
using testing::concat;
using testing::filled;
using testing::to_hex;

constexpr std::chrono::milliseconds BOUND = 10s;

// The first two bytes give the length of the rest, 0x000D = 13: one byte of level (4), two strings
// with two-byte lengths ("a" and "m", three bytes each), a four-byte line number (0x49 = 73) and
// the text "hi", so 1 + 3 + 3 + 4 + 2. The whole record has 15 bytes, which the test of cut-short
// output relies on.
const std::vector<std::uint8_t> EXAMPLE_RECORD =
    testing::hex("00 0D 04 00 01 61 00 01 6D 00 00 00 49 68 69");
// The decoded form of EXAMPLE_RECORD; the two have to be changed together.
const LogRecord EXAMPLE{4, "a", "m", 73, "hi"};
const ClockIdFrame CLOCK{{0x00, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}};
const SendTimeAckFrame ACK{123456789, PTP_DELAY_REQ, 0, 7};

std::string out(std::span<const std::uint8_t> bytes) { return "out=" + to_hex(bytes); }
std::string err(std::span<const std::uint8_t> bytes) { return "err=" + to_hex(bytes); }

// The steps become the child's arguments, so the program has to go in front of them. A failed
// start leaves no session to return, hence the abort.
HelperSession start(std::vector<std::string> steps) {
    steps.insert(steps.begin(), MIVO_FAKE_HELPER);
    std::expected<HelperSession, std::string> session = HelperSession::start(std::move(steps));
    if (!session) {
        ADD_FAILURE() << session.error();
        std::abort();
    }
    return std::move(*session);
}

// Takes events until one wait times out, so both streams should have ended before the call or end
// soon after it. Events become text so that a failed comparison can be read.
std::vector<std::string> drain_events(HelperSession& session) {
    std::vector<std::string> events;
    for (;;) {
        SessionEvent event = session.next_event(BOUND);
        if (std::holds_alternative<Timeout>(event)) return events;
        events.push_back(describe(event));
    }
}

// The steps alternate between the two streams, but only the order within one stream can be relied
// on, so frames and records are compared as separate lists.
TEST(HelperSession, CollectsFramesRecordsAndExitOfAChildThatEnds) {
    HelperSession session = start({out(encode_frame(CLOCK)), err(EXAMPLE_RECORD),
                                   out(encode_frame(ACK)), err(EXAMPLE_RECORD), "exit=0"});
    std::expected<SessionOutput, WaitError> output = session.collect_until_exit(BOUND);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_EQ(output->frames, (std::vector<Frame>{CLOCK, ACK}));
    EXPECT_EQ(output->records, (std::vector<LogRecord>{EXAMPLE, EXAMPLE}));
    EXPECT_TRUE(output->decode_failures.empty());
    EXPECT_EQ(output->exit.describe(), "exited with status 0");
}

TEST(HelperSession, ReportsEachStreamsEventsInOrderThenItsEnd) {
    HelperSession session = start({out(concat({encode_frame(CLOCK), encode_frame(ACK)}))});
    std::vector<std::string> events = drain_events(session);
    std::vector<std::string> frames_and_end;
    for (const std::string& e : events) {
        // rfind with position 0 can match only at the start, so this keeps descriptions that begin
        // with "frame" and the end of stdout. The end of stderr may fall anywhere between them and
        // would make the order uncertain.
        if (e.rfind("frame", 0) == 0 || e == "stdout closed") frames_and_end.push_back(e);
    }
    EXPECT_EQ(frames_and_end, (std::vector<std::string>{"frame " + describe(Frame{CLOCK}),
                                                        "frame " + describe(Frame{ACK}),
                                                        "stdout closed"}));
    EXPECT_EQ(std::count(events.begin(), events.end(), "stderr closed"), 1);
    // Two frames and two stream ends; a repeated end or a stray event would raise the count.
    EXPECT_EQ(events.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<Timeout>(session.next_event(0ms)))
        << "after both ends nothing more can come";
}

// A wait takes out only what it asked for. The record "first" arrives before "hi" and must survive
// being passed over, and so must the frame.
TEST(HelperSession, WaitingForOneKindLeavesTheOthersQueued) {
    LogRecord other{LEVEL_WARN, "f", "mod", 1, "first"};
    HelperSession session = start({err(encode_log_record(other)), out(encode_frame(CLOCK)),
                                   err(EXAMPLE_RECORD), "exit=0"});
    std::expected<LogRecord, WaitError> hi = session.wait_for_record(text_equals("hi"), BOUND);
    ASSERT_TRUE(hi.has_value()) << hi.error().message;
    EXPECT_EQ(*hi, EXAMPLE);
    // With a zero timeout this can succeed only from the queue.
    std::expected<LogRecord, WaitError> first = session.wait_for_record(text_contains("irs"), 0ms);
    ASSERT_TRUE(first.has_value()) << "a record passed over must still be queued";
    EXPECT_EQ(*first, other);
    std::expected<Frame, WaitError> frame = session.wait_for_frame(BOUND);
    ASSERT_TRUE(frame.has_value()) << frame.error().message;
    EXPECT_EQ(*frame, Frame{CLOCK});
    // The history is separate from the queue: it keeps records already handed out, in order of
    // arrival and not in the order in which they were taken.
    EXPECT_EQ(session.records_seen(), (std::vector<LogRecord>{other, EXAMPLE}));
    std::expected<SessionOutput, WaitError> rest = session.collect_until_exit(BOUND);
    ASSERT_TRUE(rest.has_value());
    // Everything was taken by the waits above, so nothing may be delivered a second time.
    EXPECT_TRUE(rest->frames.empty());
    EXPECT_TRUE(rest->records.empty());
}

// A helper that warns about every datagram of a flood: the records kept
// stay bounded, the latest (the end's reason) among them.
TEST(HelperSession, KeepsABoundedNumberOfRecordsWithTheLatestLast) {
    const LogRecord last{LEVEL_ERROR, "f", "mod", 2, "Exited with error: the end"};
    // repeat applies to the step after it: 20,000 copies of EXAMPLE and then one closing record
    // make the 20,001 expected below.
    HelperSession session = start({"repeat=20000", err(EXAMPLE_RECORD), err(encode_log_record(last)),
                                   "exit=0"});
    std::size_t largest = 0;
    std::size_t records = 0;
    for (;;) {
        SessionEvent event = session.next_event(BOUND);
        if (std::holds_alternative<Timeout>(event)) break;
        records += std::holds_alternative<RecordEvent>(event) ? 1 : 0;
        // Measured after each event, because the limit must hold during the flood and not only at
        // its end.
        largest = std::max(largest, session.records_seen().size());
    }
    // Only the kept history is bounded; each record is still delivered as an event.
    EXPECT_EQ(records, 20'001u);
    // The history may grow to twice RECORDS_KEPT before old entries go, yet must never fall below
    // RECORDS_KEPT once that many have arrived. That leaves room to drop entries in blocks instead
    // of one at a time.
    EXPECT_LE(largest, 2 * HelperSession::RECORDS_KEPT);
    ASSERT_GE(session.records_seen().size(), HelperSession::RECORDS_KEPT);
    EXPECT_EQ(session.records_seen().back(), last);
    EXPECT_EQ(session.records_seen().front(), EXAMPLE);
    // Dropped and kept records add up to all that arrived, so no record disappears uncounted.
    EXPECT_EQ(session.records_dropped() + session.records_seen().size(), 20'001u);
}

// Once its stream has ended, a wait can no longer be met and must say so at once with StreamClosed
// instead of using up the bound.
TEST(HelperSession, AWaitEndsWithTheStreamItDependsOn) {
    HelperSession session = start({err(EXAMPLE_RECORD), "exit=0"});
    std::expected<Frame, WaitError> frame = session.wait_for_frame(BOUND);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().kind, WaitError::Kind::StreamClosed);
    EXPECT_EQ(frame.error().message, "stdout closed before a frame arrived");
    // The queued record says "hi" and does not match, so the end of stderr decides this wait as
    // well.
    std::expected<LogRecord, WaitError> none = session.wait_for_record(text_equals("no"), BOUND);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, WaitError::Kind::StreamClosed);
}

TEST(HelperSession, ReportsADecodeFailureOnceAndDropsTheRestOfThatStream) {
    // Type 4 is unknown to the decoder. The frame before it takes 11 bytes, three of header and
    // eight of clock identity, which is why the error below names byte 11.
    std::vector<std::uint8_t> bad = encode_raw_frame(8, 4, filled(8));
    HelperSession session =
        start({out(concat({encode_frame(CLOCK), bad, encode_frame(ACK)})), err(EXAMPLE_RECORD)});
    std::expected<Frame, WaitError> first = session.wait_for_frame(BOUND);
    ASSERT_TRUE(first.has_value());
    std::expected<Frame, WaitError> second = session.wait_for_frame(BOUND);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, WaitError::Kind::DecodeFailed);
    EXPECT_EQ(second.error().message,
              "stdout could not be decoded before a frame arrived: "
              "unknown frame type 4 (at byte 11)");
    // The failed wait above only looked at the decode failure and left it in the queue, so it must
    // turn up here, and only once.
    std::vector<std::string> events = drain_events(session);
    EXPECT_EQ(std::count(events.begin(), events.end(),
                         "decode failure on stdout: unknown frame type 4 (at byte 11)"),
              1);
    // The stream's end is still reported after a decode failure, so a caller that counts ends does
    // not wait in vain.
    EXPECT_EQ(std::count(events.begin(), events.end(), "stdout closed"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "record " + describe(EXAMPLE)), 1)
        << "the other stream goes on";
}

// The child leaves 5 bytes of an 11-byte frame and 14 bytes of a 15-byte record. A cut can be
// known only when the stream ends, and it must then count as a decode failure and not as a clean
// end, even though the child exits with status 0.
TEST(HelperSession, ReportsOutputCutShortAtTheEndOfEitherStream) {
    const std::vector<std::uint8_t> clock = encode_frame(CLOCK);
    HelperSession session = start({out(std::span(clock).first(5)),
                                   err(std::span(EXAMPLE_RECORD).first(14)), "exit=0"});
    std::expected<SessionOutput, WaitError> output = session.collect_until_exit(BOUND);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    ASSERT_EQ(output->decode_failures.size(), 2u);
    std::vector<std::string> failures;
    for (const DecodeFailure& f : output->decode_failures) {
        failures.push_back(std::string(stream_name(f.stream)) + ": " + f.error.describe());
    }
    // Which stream ends first is up to timing; sorting makes the comparison independent of it.
    std::sort(failures.begin(), failures.end());
    EXPECT_EQ(failures, (std::vector<std::string>{
                            "stderr: stream ended 14 bytes into a log record (at byte 0)",
                            "stdout: stream ended 5 bytes into a frame (at byte 0)"}));
}

TEST(HelperSession, ReportsAMalformedRecordStreamToRecordWaits) {
    // The length is right: one byte of level, two empty strings of two bytes each and a four-byte
    // line number make 9. Only the level, 3, is at fault. The drain step keeps the child alive, so
    // the wait must end through the decode failure and not through a closed stream.
    HelperSession session = start({err(testing::hex("00 09 03 00 00 00 00 00 00 00 00")), "drain"});
    std::expected<LogRecord, WaitError> record = session.wait_for_record(text_equals("hi"), BOUND);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().kind, WaitError::Kind::DecodeFailed);
    EXPECT_NE(record.error().message.find("log record level 3"), std::string::npos);
}

TEST(HelperSession, SendsFramesThatAnEchoingChildReturnsUnchanged) {
    HelperSession session = start({"echo"});
    // A real delay request, a short message of 34 bytes and a large one of 8192 bytes.
    const std::vector<std::vector<std::uint8_t>> messages = {
        build_delay_req(CLOCK.clock_identity, 1, 1, 0, {}), filled(34), filled(8192, 7)};
    for (const std::vector<std::uint8_t>& message : messages) {
        SCOPED_TRACE(message.size());
        ASSERT_TRUE(session.send(encode_packet_frame(true, 1, 99, message)).has_value());
        std::expected<Frame, WaitError> back = session.wait_for_frame(BOUND);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, Frame(PacketFrame{true, 1, 99, message}));
    }
    // The echoing child runs until its input ends; without this the collection below would time
    // out.
    session.process().close_stdin();
    std::expected<SessionOutput, WaitError> output = session.collect_until_exit(BOUND);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_EQ(output->exit.describe(), "exited with status 0");
}

TEST(HelperSession, SendReadsMeanwhileSoThatAChildBlockedOnOutputCannotStallIt) {
    // Far more than two pipe buffers: the echo blocks on its stdout unless the
    // session reads while it writes.
    HelperSession session = start({"echo"});
    std::vector<std::uint8_t> stream;
    std::vector<Frame> want;
    // 200 frames of 8192 bytes are about 1.6 million bytes. Index, flag and filling follow i, so a
    // lost, doubled or swapped frame cannot go unnoticed.
    for (std::uint8_t i = 0; i < 200; ++i) {
        PacketFrame frame{i % 2 == 1, i, i, filled(8192, i)};
        std::vector<std::uint8_t> wire = encode_frame(frame);
        stream.insert(stream.end(), wire.begin(), wire.end());
        want.push_back(std::move(frame));
    }
    // send must also take in stdout while it writes. Otherwise the child would block on a full
    // output pipe, stop reading its input, and both sides would wait for each other.
    std::expected<void, WaitError> sent = session.send(stream, BOUND);
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    session.process().close_stdin();
    std::expected<SessionOutput, WaitError> output = session.collect_until_exit(BOUND);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    // A plain comparison keeps a failure from printing all the frames.
    EXPECT_TRUE(output->frames == want);
}

// The child writes nothing and stays alive until its input ends, so the only way out of the first
// waits is the timeout.
TEST(HelperSession, ReportsTimeoutsWithoutWaitingForever) {
    HelperSession session = start({"drain"});
    EXPECT_TRUE(std::holds_alternative<Timeout>(session.next_event(0ms)));
    std::expected<Frame, WaitError> frame = session.wait_for_frame(0ms);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().kind, WaitError::Kind::Timeout);
    EXPECT_EQ(frame.error().message, "timed out after 0 ms waiting for a frame");
    // A collection that times out must leave the session usable: the same call succeeds below once
    // the input is closed.
    std::expected<SessionOutput, WaitError> early = session.collect_until_exit(1ms);
    ASSERT_FALSE(early.has_value()) << "the child waits for end of input";
    EXPECT_EQ(early.error().kind, WaitError::Kind::Timeout);
    session.process().close_stdin();
    std::expected<SessionOutput, WaitError> output = session.collect_until_exit(BOUND);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_EQ(output->exit.describe(), "exited with status 0");
}

// An abort does not void what came before it. The record is still delivered, and the signal
// appears in the exit and not as an error of the call.
TEST(HelperSession, ReportsAnAbortedChild) {
    HelperSession session = start({err(EXAMPLE_RECORD), "abort"});
    std::expected<SessionOutput, WaitError> output = session.collect_until_exit(BOUND);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_EQ(output->records, std::vector<LogRecord>{EXAMPLE});
    EXPECT_EQ(output->exit.describe(), "killed by signal 6 (SIGABRT)");
}

TEST(HelperSession, SendToAChildThatIsGoneFails) {
    HelperSession session = start({"exit=0"});
    // The child has to be gone before the send; a child still alive could leave the bytes sitting
    // in the pipe and the send would succeed.
    ASSERT_TRUE(session.collect_until_exit(BOUND).has_value());
    std::expected<void, WaitError> sent = session.send(encode_packet_frame(false, 0, 0, filled(34)));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, WaitError::Kind::WriteFailed);
}

// There is no session to ask after a failed spawn, so the system's error text has to come back
// through start itself.
TEST(HelperSession, StartReportsASpawnFailure) {
    std::expected<HelperSession, std::string> session = HelperSession::start({"/nonexistent/helper"});
    ASSERT_FALSE(session.has_value());
    EXPECT_NE(session.error().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace mivo_ptp
