// With -v the relay loop traces every datagram and every frame it handles:
// two records for a forwarded datagram, three for a sent message, with the
// whole message rendered.
#include <charconv>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns_fixture.hpp"
#include "wire.hpp"

namespace mivo_ptp::system_tests {
namespace {

// A Sync: two-step flag, clock identity 1, port 1, sequence id 7, origin
// timestamp 7 s 5 ns, every other field 0.
const Bytes TRACED_SYNC = {
    0x00, 0x02, 0x00, 0x2C, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01,
    0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x05,
};

// The tests compare whole strings, so indentation, trailing commas and field order matter here.
// The values follow from the bytes above: 0x02 0x00 at offset 6 is the flag field 512, and the low
// half of the first byte is the message type 0.
const char* const TRACED_SYNC_RENDERING =
    "PtpMessage {\n"
    "    transport_specific: 0,\n"
    "    message_type: PtpMessageType(\n"
    "        0,\n"
    "    ),\n"
    "    version_ptp: 2,\n"
    "    domain_number: 0,\n"
    "    flag_field: 512,\n"
    "    correction_field: 0,\n"
    "    source_port_identity: PtpClockIdentity {\n"
    "        clock_identity: 1,\n"
    "        port_number: 1,\n"
    "    },\n"
    "    sequence_id: 7,\n"
    "    control_field: 0,\n"
    "    log_message_interval: 0,\n"
    "    message_payload: Sync {\n"
    "        origin_timestamp: PtpTimestamp {\n"
    "            seconds_field: 7,\n"
    "            nanoseconds_field: 5,\n"
    "        },\n"
    "    },\n"
    "}";

// A Delay_Req of clock identity 1 with transportSpecific 1, the reserved
// version bits set, correction -2, sequence id 258, logMessageInterval -3 and
// origin timestamp 65538 s 5 ns.
const Bytes TRACED_DELAY_REQ = {
    0x11, 0x12, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01,
    0x01, 0x02, 0x01, 0xFD, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x05,
};

// Negative and split values are the point of this message: eight correction bytes FF..FE read as
// -2, 0xFD as -3, 0x01 0x02 as 258, and the six bytes 00 00 00 01 00 02 as 65538. Byte 0x12
// renders as version 2, because its upper half is left out.
const char* const TRACED_DELAY_REQ_RENDERING =
    "PtpMessage {\n"
    "    transport_specific: 1,\n"
    "    message_type: PtpMessageType(\n"
    "        1,\n"
    "    ),\n"
    "    version_ptp: 2,\n"
    "    domain_number: 0,\n"
    "    flag_field: 0,\n"
    "    correction_field: -2,\n"
    "    source_port_identity: PtpClockIdentity {\n"
    "        clock_identity: 1,\n"
    "        port_number: 1,\n"
    "    },\n"
    "    sequence_id: 258,\n"
    "    control_field: 1,\n"
    "    log_message_interval: -3,\n"
    "    message_payload: DelayReq {\n"
    "        origin_timestamp: PtpTimestamp {\n"
    "            seconds_field: 65538,\n"
    "            nanoseconds_field: 5,\n"
    "        },\n"
    "    },\n"
    "}";

class HelperVerbose : public NetnsTest {
protected:
    // Every trace record of the run, in order; the helper must have ended.
    std::vector<std::string> trace_texts() {
        // Both tests call finish_helper() first, so that records written near the end of the run
        // are in the list too.
        return texts_at_level(helper().records_seen(), LEVEL_TRACE);
    }
};

// The helper's clock identity differs from the identity 1 inside TRACED_SYNC, so the datagram
// counts as another clock's and is forwarded.
TEST_F(HelperVerbose, TracesAForwardedDatagramWithTwoRecords) {
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-v", "-c", "0x0011223344556677"}));
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    std::expected<std::uint64_t, std::string> sent = peer->send_to_group(TRACED_SYNC);
    ASSERT_TRUE(sent) << sent.error();
    // The frame shows that the datagram was relayed, and it carries the receive time that the
    // first trace text must repeat.
    std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
    ASSERT_TRUE(frame) << frame.error().message;
    const PacketFrame* packet = std::get_if<PacketFrame>(&*frame);
    ASSERT_NE(packet, nullptr) << describe(*frame);
    std::expected<SessionOutput, std::string> output = finish_helper();
    ASSERT_TRUE(output) << output.error();

    // Comparing the complete list also fails on an extra trace record. 44 is the size of
    // TRACED_SYNC.
    EXPECT_EQ(trace_texts(), (std::vector<std::string>{
                                 "Received 44 bytes from EventSocket socket for interface 0 from " +
                                     link().peer_address + ":319 at " + std::to_string(packet->timestamp),
                                 std::string("Received PTP message ") + TRACED_SYNC_RENDERING,
                             }));
}

// The helper's sockets keep multicast loopback on, so the sent Delay_Req also
// comes back to its own event socket, where it is traced and dropped.
TEST_F(HelperVerbose, TracesASentMessageWithThreeRecords) {
    // Identity 1 is also the one inside TRACED_DELAY_REQ, which makes the looped copy the helper's
    // own message.
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-v", "-c", "0x0000000000000001"}));
    // The time 123456789 is an arbitrary marker that must come back in the third trace record.
    ASSERT_NO_FATAL_FAILURE(send_to_helper(encode_packet_frame(false, 0, 123456789, TRACED_DELAY_REQ)));
    std::expected<Frame, WaitError> ack = helper().wait_for_frame(STEP_TIMEOUT);
    ASSERT_TRUE(ack) << ack.error().message;
    const SendTimeAckFrame* fields = std::get_if<SendTimeAckFrame>(&*ack);
    ASSERT_NE(fields, nullptr) << describe(*ack);
    // The looped copy arrives on its own schedule. Ending the helper before this record is seen
    // could cut off the last traces and make the count below vary.
    std::expected<LogRecord, WaitError> looped =
        helper().wait_for_record(text_equals("Ignoring our own PTP message"), STEP_TIMEOUT);
    ASSERT_TRUE(looped) << looped.error().message;
    std::expected<SessionOutput, std::string> output = finish_helper();
    ASSERT_TRUE(output) << output.error();

    std::vector<std::string> traces = trace_texts();
    // Three records belong to the sent message and three to its looped copy. The check is fatal
    // because the code below indexes up to traces[5].
    ASSERT_EQ(traces.size(), 6u) << ::testing::PrintToString(traces);
    // 53 is the 44-byte message plus nine bytes for the interface position and the 64-bit time.
    EXPECT_EQ(std::vector<std::string>(traces.begin(), traces.begin() + 3),
              (std::vector<std::string>{
                  "Received 53 bytes for event socket for interface 0 from stdin",
                  std::string("Received PTP message from stdin ") + TRACED_DELAY_REQ_RENDERING,
                  "Sending SEND_TIME_ACK for message type 1, domain number 0, seqnum 258 received at 123456789 at " +
                      std::to_string(fields->send_time),
              }));
    const std::string looped_prefix =
        "Received 44 bytes from EventSocket socket for interface 0 from " + link().helper_address + ":319 at ";
    // This has to be fatal: substr() below throws if the text is shorter than the prefix.
    ASSERT_TRUE(traces[3].starts_with(looped_prefix)) << traces[3];
    std::uint64_t received_at = 0;
    std::string_view time_text = std::string_view(traces[3]).substr(looped_prefix.size());
    // from_chars stops at the first character that is not a digit, so reaching the end of the text
    // proves that nothing follows the time.
    std::from_chars_result parsed = std::from_chars(time_text.data(), time_text.data() + time_text.size(), received_at);
    EXPECT_EQ(parsed.ptr, time_text.data() + time_text.size()) << traces[3];
    // The copy cannot be received before the message was sent. The exact time is unknown, so only
    // the order is checked.
    EXPECT_GE(received_at, fields->send_time);
    EXPECT_EQ(traces[4], std::string("Received PTP message ") + TRACED_DELAY_REQ_RENDERING);
    EXPECT_EQ(traces[5], "Ignoring our own PTP message");
}

}  // namespace
}  // namespace mivo_ptp::system_tests
