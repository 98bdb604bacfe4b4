// The helper stopped (SIGSTOP) and continued (SIGCONT) by job control or a
// debugger: in its wait, or while it is reading a frame that the main
// process has only half written. Nothing of it may show: what arrived in the
// meantime is handled as usual, the frame is sent and acknowledged exactly
// once, and no record tells of an interruption.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_fixture.hpp"

namespace mivo_ptp::system_tests {
namespace {

class HelperStopContinue : public FaultTest {
protected:
    // Returns the monotonic time just before the signal: the helper cannot
    // have done anything stamped earlier since it was stopped.
    std::uint64_t continue_helper() {
        std::uint64_t now = monotonic_ns();
        std::expected<void, std::string> sent = helper().process().kill(SIGCONT);
        EXPECT_TRUE(sent) << sent.error();
        return now;
    }

    void expect_orderly_end() {
        std::expected<SessionOutput, std::string> output = finish_helper();
        ASSERT_TRUE(output) << output.error();
        EXPECT_TRUE(output->frames.empty()) << describe(output->frames.front());
        EXPECT_EQ(texts_at_level(output->records, LEVEL_WARN), std::vector<std::string>{});
        expect_exit_with_error(*output, {"Failed polling", "Hang up during polling on stdin for interface 1"});
    }
};

TEST_F(HelperStopContinue, HandlesWhatArrivedWhileStoppedInItsWait) {
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity());
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    ASSERT_NO_FATAL_FAILURE(expect_forwarded(*peer, peer_sync(1)));
    ASSERT_NO_FATAL_FAILURE(stop_helper());
    const Bytes sync = peer_sync(2);
    std::expected<std::uint64_t, std::string> sent = peer->send_to_group(sync);
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_NO_FATAL_FAILURE(send_to_helper(own_delay_req_frame(3)));
    std::uint64_t continued = continue_helper();

    // Which of the two the helper saw first is up to the kernel's delivery
    // of the datagram; each must come exactly once.
    bool forwarded = false;
    bool acknowledged = false;
    for (int i = 0; i < 2; ++i) {
        std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
        ASSERT_TRUE(frame) << frame.error().message;
        if (const PacketFrame* packet = std::get_if<PacketFrame>(&*frame)) {
            EXPECT_FALSE(forwarded) << "forwarded twice";
            forwarded = true;
            EXPECT_EQ(wire_form(*frame), received_frame_bytes(0, 0, packet->timestamp, sync))
                << hex(wire_form(*frame));
            EXPECT_GE(packet->timestamp, continued);
        } else if (const SendTimeAckFrame* ack = std::get_if<SendTimeAckFrame>(&*frame)) {
            EXPECT_FALSE(acknowledged) << "acknowledged twice";
            acknowledged = true;
            EXPECT_EQ(wire_form(*frame), send_time_ack_bytes(ack->send_time, PTP_DELAY_REQ, 0, 3))
                << hex(wire_form(*frame));
            EXPECT_GE(ack->send_time, continued);
        } else {
            ADD_FAILURE() << describe(*frame);
        }
    }
    std::expected<Datagram, std::string> datagram = peer->receive(STEP_TIMEOUT);
    ASSERT_TRUE(datagram) << datagram.error();
    EXPECT_EQ(datagram->bytes, own_delay_req(3));
    ASSERT_NO_FATAL_FAILURE(expect_orderly_end());
}

struct HalfFrameCase {
    const char* name;
    std::size_t written_before_stop;  // bytes of the 56-byte frame
    bool rest_while_stopped;
};

TEST_F(HelperStopContinue, FinishesAFrameItWasStoppedInTheMiddleOf) {
    const std::vector<HalfFrameCase> cases = {
        {"inside the header, rest after continuing", 1, false},
        {"after the header, rest while stopped", 3, true},
        {"half the body, rest after continuing", 3 + 26, false},
        {"half the body, rest while stopped", 3 + 26, true},
        {"all but the last byte, rest after continuing", 55, false},
    };
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity());
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    std::uint16_t seq = 10;
    for (const HalfFrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        seq += 2;
        const Bytes frame = own_delay_req_frame(seq);
        ASSERT_EQ(frame.size(), 56u);
        std::span<const std::uint8_t> all(frame);
        ASSERT_NO_FATAL_FAILURE(send_to_helper(all.first(c.written_before_stop)));
        // The helper has taken those bytes and waits inside its read.
        ASSERT_NO_FATAL_FAILURE(wait_until_stdin_consumed());
        ASSERT_NO_FATAL_FAILURE(stop_helper());
        // Queued while the frame is being read: forwarded only after its ack.
        std::expected<std::uint64_t, std::string> sent = peer->send_to_group(peer_sync(seq + 1));
        ASSERT_TRUE(sent) << sent.error();
        std::uint64_t complete = 0;
        if (c.rest_while_stopped) {
            ASSERT_NO_FATAL_FAILURE(send_to_helper(all.subspan(c.written_before_stop)));
            complete = continue_helper();
        } else {
            continue_helper();
            complete = monotonic_ns();
            ASSERT_NO_FATAL_FAILURE(send_to_helper(all.subspan(c.written_before_stop)));
        }
        ASSERT_NO_FATAL_FAILURE(expect_ack(seq, complete));
        std::expected<Datagram, std::string> datagram = peer->receive(STEP_TIMEOUT);
        ASSERT_TRUE(datagram) << datagram.error();
        EXPECT_EQ(datagram->bytes, own_delay_req(seq));
        std::expected<PacketFrame, std::string> packet = next_packet_frame();
        ASSERT_TRUE(packet) << packet.error();
        EXPECT_EQ(packet->message, peer_sync(seq + 1)) << hex(packet->message);
    }
    ASSERT_NO_FATAL_FAILURE(expect_orderly_end());
}

}  // namespace
}  // namespace mivo_ptp::system_tests
