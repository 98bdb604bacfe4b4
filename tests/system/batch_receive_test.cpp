// With --timestamps kernel the helper takes a ready socket's datagrams in
// batches and writes each batch's frames in one write: what the main process
// reads is the same frames in the same order, each with the stamp of its own
// arrival, with the warnings and drops of one datagram at a time.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_fixture.hpp"
#include "wire.hpp"

namespace mivo_ptp::system_tests {
namespace {

// With the datagrams between them, more than three batches of
// MAX_DATAGRAMS_PER_DRAIN (64), and few enough to fit the socket's buffer.
constexpr std::uint16_t SYNCS = 100;

class HelperBatchedReceive : public FaultTest {
protected:
    void stop_helper() {
        std::expected<void, std::string> sent = helper().process().kill(SIGSTOP);
        ASSERT_TRUE(sent) << sent.error();
        std::expected<void, std::string> stopped = wait_for_process_state(helper().process().pid(), 'T', STEP_TIMEOUT);
        ASSERT_TRUE(stopped) << stopped.error();
    }
};

struct ModeCase {
    const char* name;
    std::vector<std::string> args;
};

TEST_F(HelperBatchedReceive, ForwardsAQueuedStreamInOrderWithEachArrivalTime) {
    const std::vector<ModeCase> cases = {
        {"kernel stamps", {"--timestamps", "kernel"}},
        {"kernel stamps and filter", {"--timestamps", "kernel", "--kernel-filter"}},
    };
    const Bytes delay_req = build_delay_req(clock_identity_from_u64(PEER_CLOCK_ID), 1, 9, 0, PtpTimestamp{});
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_helper_with_identity(c.args));
        std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
        ASSERT_TRUE(peer) << peer.error();
        ASSERT_NO_FATAL_FAILURE(stop_helper());
        // SYNCs with DELAY_REQs and invalid datagrams between them, all
        // queued while the helper is stopped.
        std::vector<std::uint64_t> sent;
        std::size_t invalid = 0;
        for (std::uint16_t i = 0; i < SYNCS; ++i) {
            std::expected<std::uint64_t, std::string> t = peer->send_to_group(peer_sync(i));
            ASSERT_TRUE(t) << t.error();
            sent.push_back(*t);
            const Bytes& extra = i % 10 == 0 ? Bytes(20, 0x01) : delay_req;
            invalid += i % 10 == 0 ? 1 : 0;
            ASSERT_TRUE(peer->send_to_group(extra));
        }
        std::uint64_t resumed = monotonic_ns();
        ASSERT_TRUE(helper().process().kill(SIGCONT));
        for (std::uint16_t i = 0; i < SYNCS; ++i) {
            std::expected<PacketFrame, std::string> frame = next_packet_frame();
            ASSERT_TRUE(frame) << "frame " << i << ": " << frame.error();
            ASSERT_EQ(frame->message, peer_sync(i)) << "frame " << i;
            EXPECT_GE(frame->timestamp, sent[i]) << "frame " << i;
            EXPECT_LT(frame->timestamp, i + 1 < SYNCS ? sent[i + 1] : resumed) << "frame " << i;
        }
        std::expected<SessionOutput, std::string> output = finish_helper();
        ASSERT_TRUE(output) << output.error();
        EXPECT_TRUE(output->frames.empty());
        EXPECT_EQ(texts_at_level(helper().records_seen(), LEVEL_WARN),
                  std::vector<std::string>(invalid, "Received invalid PTP message: Too short PTP message 20 < 34"));
    }
}

}  // namespace
}  // namespace mivo_ptp::system_tests
