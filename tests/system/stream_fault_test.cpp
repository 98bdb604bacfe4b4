// The main process failing as a reader: it closes its end of the helper's
// stdout (the next frame write fails and ends the helper, orderly), closes
// its end of stderr (log records are lost, relaying goes on), or reads
// stdout late (the helper stalls on the full pipe; frames wait, none is cut
// or mixed up, and datagrams may be lost only in the kernel's queues).
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_fixture.hpp"

namespace mivo_ptp::system_tests {
namespace {

class HelperStreamFault : public FaultTest {};

struct StdoutGoneCase {
    const char* name;
    bool by_acknowledgement;  // else by a forwarded datagram
};

TEST_F(HelperStreamFault, EndsOrderlyWhenStdoutsReaderIsGone) {
    const std::vector<StdoutGoneCase> cases = {{"forwarding a datagram", false},
                                               {"acknowledging a sent message", true}};
    for (const StdoutGoneCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_helper_with_identity());
        std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
        ASSERT_TRUE(peer) << peer.error();
        helper().process().close_stdout();
        if (c.by_acknowledgement) {
            ASSERT_NO_FATAL_FAILURE(send_to_helper(own_delay_req_frame(5)));
            // The message leaves before the acknowledgement that fails.
            std::expected<Datagram, std::string> datagram = peer->receive(STEP_TIMEOUT);
            ASSERT_TRUE(datagram) << datagram.error();
            EXPECT_EQ(datagram->bytes, own_delay_req(5));
        } else {
            std::expected<std::uint64_t, std::string> sent = peer->send_to_group(peer_sync(5));
            ASSERT_TRUE(sent) << sent.error();
        }
        // Stdin stays open until the helper has ended by itself, so that the
        // end cannot be a hang-up.
        std::optional<ExitInfo> exit = helper().process().wait(STEP_TIMEOUT);
        ASSERT_TRUE(exit.has_value()) << "the helper went on without a reader of its stdout";
        std::expected<SessionOutput, std::string> output = finish_helper();
        ASSERT_TRUE(output) << output.error();
        expect_exit_with_error(*output, {"Failed writing to stdout", "Broken pipe (os error 32)"});
    }
}

TEST_F(HelperStreamFault, GoesOnRelayingWhenStderrsReaderIsGone) {
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity());
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    helper().process().close_stderr();
    // Each of these makes the helper write a warning into the broken pipe.
    std::expected<std::uint64_t, std::string> garbage = peer->send_to_group(Bytes(20, 0xEE));
    ASSERT_TRUE(garbage) << garbage.error();
    ASSERT_NO_FATAL_FAILURE(expect_forwarded(*peer, peer_sync(1)));
    ASSERT_NO_FATAL_FAILURE(send_to_helper(encode_raw_frame(0, CLOCK_ID, {})));
    ASSERT_NO_FATAL_FAILURE(expect_sent_and_acknowledged(*peer, 2));
    ASSERT_NO_FATAL_FAILURE(expect_forwarded(*peer, peer_sync(3)));

    std::expected<SessionOutput, std::string> output = finish_helper();
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->exit, (ExitInfo{true, 0, 0})) << output->exit.describe();
    EXPECT_TRUE(output->frames.empty()) << describe(output->frames.front());
    // Only startup records read before the pipe was closed can be here.
    EXPECT_EQ(texts_at_level(output->records, LEVEL_WARN), std::vector<std::string>{});
    EXPECT_EQ(texts_at_level(output->records, LEVEL_ERROR), std::vector<std::string>{});
}

// Syncs go out in batches until the helper is stuck on its full stdout pipe:
// at least the minimum, at most the maximum.
constexpr std::uint16_t SLOW_READER_MIN_SYNCS = 2000;
constexpr std::uint16_t SLOW_READER_MAX_SYNCS = 20000;
constexpr std::uint16_t SLOW_READER_BATCH = 100;
constexpr std::uint16_t SLOW_READER_MARKER = 60000;
// No frame for this long once reading has begun: the burst has drained.
constexpr std::chrono::milliseconds BURST_PAUSE{500};

TEST_F(HelperStreamFault, StallsOnALateReaderWithoutCorruptingAFrame) {
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity());
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    std::uint16_t syncs = 0;
    while (syncs < SLOW_READER_MIN_SYNCS || !blocked_on_stdout(helper().process().pid())) {
        ASSERT_LT(syncs, SLOW_READER_MAX_SYNCS) << "the helper never stalled on its stdout";
        for (int end = syncs + SLOW_READER_BATCH; syncs < end; ++syncs) {
            std::expected<std::uint64_t, std::string> sent = peer->send_to_group(peer_sync(syncs));
            ASSERT_TRUE(sent) << sent.error();
        }
        // Time for the helper to take the batch from its socket's queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Read everything the burst left; a pause ends it.
    std::vector<std::uint16_t> forwarded;
    for (;;) {
        std::expected<Frame, WaitError> frame = helper().wait_for_frame(BURST_PAUSE);
        if (!frame && frame.error().kind == WaitError::Kind::Timeout) {
            break;
        }
        ASSERT_TRUE(frame) << frame.error().message << " after " << forwarded.size() << " frames";
        const PacketFrame* packet = std::get_if<PacketFrame>(&*frame);
        ASSERT_NE(packet, nullptr) << describe(*frame);
        std::optional<PtpHeaderView> view = read_ptp_header(packet->message);
        ASSERT_TRUE(view.has_value()) << hex(packet->message);
        std::uint16_t seq = view->header.sequence_id;
        ASSERT_LT(seq, syncs) << hex(packet->message);
        ASSERT_EQ(wire_form(*frame), received_frame_bytes(0, 0, packet->timestamp, peer_sync(seq)))
            << hex(wire_form(*frame));
        // One socket's queue keeps the order of arrival, so no datagram can
        // be duplicated or come out of order.
        if (!forwarded.empty()) {
            ASSERT_GT(seq, forwarded.back()) << "out of order or duplicated";
        }
        forwarded.push_back(seq);
    }
    // Relaying goes on in both directions once the reader has caught up.
    ASSERT_NO_FATAL_FAILURE(expect_forwarded(*peer, peer_sync(SLOW_READER_MARKER)));
    std::size_t lost = syncs - forwarded.size();
    std::cout << "[ figures  ] slow reader: " << syncs << " syncs sent, " << forwarded.size()
              << " forwarded, " << lost << " lost in kernel queues\n";
    RecordProperty("syncs_forwarded", static_cast<int>(forwarded.size()));
    RecordProperty("syncs_lost", static_cast<int>(lost));
    ASSERT_NO_FATAL_FAILURE(expect_sent_and_acknowledged(*peer, 1));

    std::expected<SessionOutput, std::string> output = finish_helper();
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->frames.empty()) << describe(output->frames.front());
    EXPECT_EQ(texts_at_level(output->records, LEVEL_WARN), std::vector<std::string>{});
    expect_exit_with_error(*output, {"Failed polling", "Hang up during polling on stdin for interface 1"});
}

}  // namespace
}  // namespace mivo_ptp::system_tests
