// The main-process-to-network path: an EVENT or GENERAL frame on stdin is
// sent to the PTP group from the named interface's event or general socket,
// byte for byte, and answered with a SEND_TIME_ACK stamped just before the
// send.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns_fixture.hpp"
#include "wire.hpp"

namespace mivo_ptp::system_tests {
namespace {

// Must stay the same value as the text given with -c below, because the helper ends on a stdin
// message whose clock identity differs instead of sending it.
constexpr std::uint64_t HELPER_CLOCK_ID = 0x0011223344556677;

struct SendCase {
    const char* name;
    bool general;  // frame type GENERAL instead of EVENT
    Bytes message;
    std::uint64_t frame_timestamp;
    std::uint16_t destination_port;
    std::uint8_t message_type;
    std::uint8_t domain;
    std::uint16_t sequence_id;
};

// A frame body is the message plus 9 bytes (a 44-byte DELAY_REQ gives 53), so 8195 bytes make a
// body of 8204, the largest size the helper reads; 8205 ends it. The bytes already in the message
// stay as built, but a size below its own would cut it.
Bytes padded(Bytes message, std::size_t size) {
    message.resize(size, 0x5A);
    return message;
}

// Crosses message type with frame type, so that a helper choosing the socket by message type
// fails. Sequence id 258 is 0x0102, which would come back as 513 if its bytes were swapped.
std::vector<SendCase> send_cases() {
    const ClockIdentity id = clock_identity_from_u64(HELPER_CLOCK_ID);
    PtpHeader signaling = make_header(12, PortIdentity{id, 1}, 9, 0);
    // The message is the bare 34-byte header, so its frame body is 34 + 9 = 43 bytes, just above
    // the size 42 that is refused.
    signaling.message_length = 34;
    return {
        {"DELAY_REQ framed as EVENT", false, build_delay_req(id, 1, 258, 0, PtpTimestamp{}), 0, PTP_EVENT_PORT, 1,
         0, 258},
        {"DELAY_REQ framed as GENERAL", true, build_delay_req(id, 1, 258, 0, PtpTimestamp{}), UINT64_MAX,
         PTP_GENERAL_PORT, 1, 0, 258},
        {"FOLLOW_UP framed as EVENT", false, build_follow_up(id, 1, 77, 3, PtpTimestamp{9, 8}), 1234,
         PTP_EVENT_PORT, 8, 3, 77},
        {"SYNC framed as GENERAL", true, build_sync(id, 1, 65535, 127, PtpTimestamp{}), 5, PTP_GENERAL_PORT, 0,
         127, 65535},
        {"34-byte signaling message", false, build_message(signaling, {}), 6, PTP_EVENT_PORT, 12, 0, 9},
        {"largest message, 8195 bytes", false, padded(build_sync(id, 1, 4, 0, PtpTimestamp{}), 8195), 7,
         PTP_EVENT_PORT, 0, 0, 4},
    };
}

class HelperSend : public NetnsTest {};

TEST_F(HelperSend, SendsTheMessageToTheGroupAndAcknowledgesItsSendTime) {
    for (const SendCase& c : send_cases()) {
        SCOPED_TRACE(c.name);
        std::expected<PeerSocket, std::string> peer = open_peer(c.destination_port);
        ASSERT_TRUE(peer) << peer.error();
        ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", "0x0011223344556677"}));
        // Taken before the frame is written, and its counterpart once the acknowledgement is in,
        // so the send must fall between the two. A frame timestamp echoed back, such as 0 or
        // UINT64_MAX, lands outside.
        std::uint64_t before = monotonic_ns();
        ASSERT_NO_FATAL_FAILURE(send_to_helper(encode_packet_frame(c.general, 0, c.frame_timestamp, c.message)));
        std::expected<Frame, WaitError> ack = helper().wait_for_frame(STEP_TIMEOUT);
        std::uint64_t after = monotonic_ns();
        ASSERT_TRUE(ack) << ack.error().message;
        const SendTimeAckFrame* fields = std::get_if<SendTimeAckFrame>(&*ack);
        ASSERT_NE(fields, nullptr) << describe(*ack);
        // The send time cannot be predicted, so it is copied from the acknowledgement itself; this
        // checks the other bytes, and the bounds below check the time.
        EXPECT_EQ(wire_form(*ack), send_time_ack_bytes(fields->send_time, c.message_type, c.domain, c.sequence_id))
            << hex(wire_form(*ack));
        EXPECT_GE(fields->send_time, before);
        EXPECT_LE(fields->send_time, after);

        std::expected<Datagram, std::string> datagram = peer->receive(STEP_TIMEOUT);
        ASSERT_TRUE(datagram) << datagram.error();
        EXPECT_EQ(datagram->bytes, c.message);
        EXPECT_EQ(datagram->source_address, link().helper_address);
        EXPECT_EQ(datagram->source_port, c.destination_port);
    }
}

TEST_F(HelperSend, SendsEachFrameOnTheInterfaceItNames) {
    ASSERT_NO_FATAL_FAILURE(add_link());
    ASSERT_NO_FATAL_FAILURE(start_running_helper(
        {"-c", "0x0011223344556677", "-i", link(0).helper_interface, "-i", link(1).helper_interface}));
    const ClockIdentity id = clock_identity_from_u64(HELPER_CLOCK_ID);
    // Starts with the second interface, so a helper that uses the first regardless fails at once.
    // The position is also the sequence id, which makes the two messages differ.
    for (std::size_t position : {1u, 0u}) {
        SCOPED_TRACE(position);
        std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT, position);
        ASSERT_TRUE(peer) << peer.error();
        Bytes message = build_delay_req(id, 1, static_cast<std::uint16_t>(position), 0, PtpTimestamp{});
        ASSERT_NO_FATAL_FAILURE(
            send_to_helper(encode_packet_frame(false, static_cast<std::uint8_t>(position), 0, message)));
        std::expected<Frame, WaitError> ack = helper().wait_for_frame(STEP_TIMEOUT);
        ASSERT_TRUE(ack) << ack.error().message;
        ASSERT_TRUE(std::holds_alternative<SendTimeAckFrame>(*ack)) << describe(*ack);
        std::expected<Datagram, std::string> datagram = peer->receive(STEP_TIMEOUT);
        ASSERT_TRUE(datagram) << datagram.error();
        EXPECT_EQ(datagram->bytes, message);
        EXPECT_EQ(datagram->source_address, link(position).helper_address);
    }
}

}  // namespace
}  // namespace mivo_ptp::system_tests
