// A helper started with one of its standard descriptors closed: before
// anything else it opens /dev/null on that number, so that no socket takes it
// and frames or records never land in the wrong place.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns_fixture.hpp"
#include "proc_info.hpp"
#include "wire.hpp"

namespace mivo_ptp::system_tests {
namespace {

constexpr const char* HELPER_CLOCK_ID_ARG = "0x0011223344556677";
const Bytes CLOCK_ID_FRAME = {0x00, 0x08, 0x02, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

Bytes own_delay_req(std::uint16_t sequence_id) {
    return build_delay_req(clock_identity_from_u64(0x0011223344556677), 1, sequence_id, 0, PtpTimestamp{});
}

class HelperWithAClosedDescriptor : public NetnsTest {
protected:
    void TearDown() override {
        session_.reset();
        NetnsTest::TearDown();
    }

    void start_with(SpawnOptions options, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ip", "netns", "exec", helper_netns(), helper_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::expected<HelperSession, std::string> session = HelperSession::start(std::move(argv), options);
        ASSERT_TRUE(session) << session.error();
        session_.emplace(std::move(*session));
    }

    HelperSession& session() { return *session_; }

    // The helper's descriptors 0, 1 and 2, then every later one's kind.
    void expect_descriptors(const std::vector<std::string>& standard, std::size_t sockets) {
        std::expected<std::vector<OpenDescriptor>, std::string> open = proc_open_descriptors(session().process().pid());
        ASSERT_TRUE(open) << open.error();
        ASSERT_EQ(open->size(), standard.size() + sockets);
        for (std::size_t i = 0; i < open->size(); ++i) {
            const OpenDescriptor& d = (*open)[i];
            SCOPED_TRACE("descriptor " + std::to_string(d.number) + " -> " + d.target);
            EXPECT_EQ(d.number, static_cast<int>(i));
            if (i < standard.size()) {
                EXPECT_TRUE(d.target.starts_with(standard[i]));
            } else {
                EXPECT_TRUE(d.target.starts_with("socket:["));
            }
        }
    }

    // Sends `request` through the helper on interface 0 and takes what the
    // peer receives.
    void expect_sent_to_peer(const PeerSocket& peer, const Bytes& request) {
        std::expected<void, WaitError> sent = session().send(encode_packet_frame(false, 0, 0, request), STEP_TIMEOUT);
        ASSERT_TRUE(sent) << sent.error().message;
        std::expected<Datagram, std::string> datagram = peer.receive(STEP_TIMEOUT);
        ASSERT_TRUE(datagram) << datagram.error();
        EXPECT_EQ(datagram->bytes, request);
    }

    std::expected<SessionOutput, WaitError> finish() {
        session().process().close_stdin();
        return session().collect_until_exit(STEP_TIMEOUT);
    }

private:
    std::optional<HelperSession> session_;
};

TEST_F(HelperWithAClosedDescriptor, LogsToDevNullWithoutStderrAndRelaysAsUsual) {
    ASSERT_NO_FATAL_FAILURE(start_with(SpawnOptions{.close_stderr_fd = true}, {"-v", "-c", HELPER_CLOCK_ID_ARG}));
    std::expected<Frame, WaitError> clock = session().wait_for_frame(STEP_TIMEOUT);
    ASSERT_TRUE(clock) << clock.error().message;
    EXPECT_EQ(wire_form(*clock), CLOCK_ID_FRAME) << hex(wire_form(*clock));
    ASSERT_NO_FATAL_FAILURE(expect_descriptors({"pipe:[", "pipe:[", "/dev/null"}, 2));

    // With -v every datagram and frame is traced to descriptor 2.
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    for (std::uint16_t sequence_id : std::initializer_list<std::uint16_t>{1, 2, 3}) {
        SCOPED_TRACE(sequence_id);
        Bytes sync = marker_sync(sequence_id);
        std::expected<std::uint64_t, std::string> sent = peer->send_to_group(sync);
        ASSERT_TRUE(sent) << sent.error();
        std::expected<Frame, WaitError> frame = session().wait_for_frame(STEP_TIMEOUT);
        ASSERT_TRUE(frame) << frame.error().message;
        const PacketFrame* packet = std::get_if<PacketFrame>(&*frame);
        ASSERT_NE(packet, nullptr) << describe(*frame);
        EXPECT_EQ(packet->message, sync);
        ASSERT_NO_FATAL_FAILURE(expect_sent_to_peer(*peer, own_delay_req(sequence_id)));
        std::expected<Frame, WaitError> ack = session().wait_for_frame(STEP_TIMEOUT);
        ASSERT_TRUE(ack) << ack.error().message;
        EXPECT_EQ(wire_form(*ack), send_time_ack_bytes(std::get<SendTimeAckFrame>(*ack).send_time, 1, 0, sequence_id));
    }
    std::expected<SessionOutput, WaitError> output = finish();
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->exit, (ExitInfo{true, 0, 0})) << output->exit.describe();
    EXPECT_TRUE(output->frames.empty()) << describe(output->frames.front());
}

// /dev/null on descriptor 0 is readable at once and reads as end of input,
// so the helper's first read of a frame header fails; the poller sees no
// hang-up on it.
TEST_F(HelperWithAClosedDescriptor, EndsAtTheFirstHeaderReadWithoutStdin) {
    ASSERT_NO_FATAL_FAILURE(start_with(SpawnOptions{.close_stdin_fd = true}, {"-c", HELPER_CLOCK_ID_ARG}));
    std::expected<SessionOutput, WaitError> output = session().collect_until_exit(STEP_TIMEOUT);
    ASSERT_TRUE(output) << output.error().message;
    ASSERT_EQ(output->frames.size(), 1u);
    EXPECT_EQ(wire_form(output->frames.front()), CLOCK_ID_FRAME);
    EXPECT_EQ(texts_at_level(output->records, LEVEL_ERROR),
              (std::vector<std::string>{
                  exit_record_text({"Failed reading packet header from stdin", "failed to fill whole buffer"})}));
    expect_exit_with_error(*output, {"Failed reading packet header from stdin", "failed to fill whole buffer"});
}

// The CLOCK_ID frame and every SEND_TIME_ACK go to /dev/null; the helper
// relays until its stdin hangs up.
TEST_F(HelperWithAClosedDescriptor, RelaysWithoutStdoutUntilStdinHangsUp) {
    ASSERT_NO_FATAL_FAILURE(start_with(SpawnOptions{.close_stdout_fd = true}, {"-v", "-c", HELPER_CLOCK_ID_ARG}));
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    // A frame is read only in the relay loop, after the CLOCK_ID frame; the
    // trace of the second send follows the first acknowledgement's write.
    for (std::uint16_t sequence_id : std::initializer_list<std::uint16_t>{1, 2}) {
        SCOPED_TRACE(sequence_id);
        ASSERT_NO_FATAL_FAILURE(expect_sent_to_peer(*peer, own_delay_req(sequence_id)));
        std::expected<LogRecord, WaitError> traced = session().wait_for_record(
            text_contains("Sending SEND_TIME_ACK for message type 1, domain number 0, seqnum " +
                          std::to_string(sequence_id) + " "),
            STEP_TIMEOUT);
        ASSERT_TRUE(traced) << traced.error().message;
    }
    ASSERT_NO_FATAL_FAILURE(expect_descriptors({"pipe:[", "/dev/null", "pipe:["}, 2));
    std::expected<SessionOutput, WaitError> output = finish();
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(texts_at_level(session().records_seen(), LEVEL_WARN), std::vector<std::string>{});
    expect_exit_with_error(*output, {"Failed polling", "Hang up during polling on stdin for interface 1"});
}

}  // namespace
}  // namespace mivo_ptp::system_tests
