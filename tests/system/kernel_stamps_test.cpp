// --timestamps kernel: receive times are the kernel's stamps of the arrival,
// send times the kernel's stamps of the transmission, both as monotonic
// nanoseconds; what the kernel does not stamp falls back to the helper's own
// reading with a warning, and the relay goes on.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_fixture.hpp"

namespace mivo_ptp::system_tests {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> KERNEL_MODE = {"--timestamps", "kernel"};

class HelperKernelStamps : public FaultTest {
protected:
    void tc_on_helper_link(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"tc", "-n", helper_netns(), "qdisc", "replace", "dev",
                                         link().helper_interface, "root"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::expected<void, std::string> r = run_command(argv);
        ASSERT_TRUE(r) << r.error();
    }
    // A queue that holds back what exceeds 1600 bytes at 1 byte per us.
    void delay_by_queueing() { tc_on_helper_link({"tbf", "rate", "8mbit", "burst", "1600", "latency", "100ms"}); }
    // A queue that takes nothing: every packet is dropped before the device.
    void drop_everything() { tc_on_helper_link({"pfifo", "limit", "0"}); }

    // A GENERAL frame of the helper's identity whose 6000 bytes leave as
    // five fragments: behind delay_by_queueing they hold the queue ~4.5 ms.
    Bytes filler_frame() {
        Bytes sync = build_sync(clock_identity_from_u64(FAULT_HELPER_CLOCK_ID), 1, 1, 0, PtpTimestamp{});
        sync.resize(6000, 0x5A);
        return encode_packet_frame(true, 0, 0, sync);
    }

    // The next SEND_TIME_ACK, passing over the helper's own messages that
    // multicast loopback brings back (the filler Sync is forwarded).
    std::expected<SendTimeAckFrame, std::string> next_ack() {
        for (;;) {
            std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
            if (!frame) {
                return std::unexpected(frame.error().message);
            }
            if (const SendTimeAckFrame* f = std::get_if<SendTimeAckFrame>(&*frame)) {
                return *f;
            }
        }
    }

    // The send time of the next SEND_TIME_ACK, which must be that of an own
    // DELAY_REQ with `sequence_id`.
    std::expected<std::uint64_t, std::string> ack_send_time(std::uint16_t sequence_id) {
        std::expected<SendTimeAckFrame, std::string> f = next_ack();
        if (!f) {
            return std::unexpected(f.error());
        }
        if (f->message_type != PTP_DELAY_REQ || f->sequence_id != sequence_id) {
            return std::unexpected("not the acknowledgement of " + std::to_string(sequence_id) + ": seq " +
                                   std::to_string(f->sequence_id));
        }
        return f->send_time;
    }

    void stop_helper() {
        ASSERT_TRUE(helper().process().kill(SIGSTOP));
        std::expected<void, std::string> stopped = wait_for_process_state(helper().process().pid(), 'T', STEP_TIMEOUT);
        ASSERT_TRUE(stopped) << stopped.error();
    }

    // Ends the helper and checks that its only warnings are `warnings`.
    void expect_orderly_end(const std::vector<std::string>& warnings) {
        std::expected<SessionOutput, std::string> output = finish_helper();
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(texts_at_level(output->records, LEVEL_WARN), warnings);
        expect_exit_with_error(*output, {"Failed polling", "Hang up during polling on stdin for interface 1"});
    }
};

TEST_F(HelperKernelStamps, ReceiveTimeIsTheArrivalNotTheRead) {
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity(KERNEL_MODE));
    for (std::uint16_t port : {PTP_EVENT_PORT, PTP_GENERAL_PORT}) {
        SCOPED_TRACE(port);
        std::expected<PeerSocket, std::string> peer = open_peer(port);
        ASSERT_TRUE(peer) << peer.error();
        // Stopped, the helper can read the datagram only after it continues;
        // its own reading would be later than `resumed`.
        ASSERT_NO_FATAL_FAILURE(stop_helper());
        Bytes sync = peer_sync(port);
        std::expected<std::uint64_t, std::string> sent = peer->send_to_group(sync);
        ASSERT_TRUE(sent) << sent.error();
        std::this_thread::sleep_for(50ms);
        std::uint64_t resumed = monotonic_ns();
        ASSERT_TRUE(helper().process().kill(SIGCONT));
        std::expected<PacketFrame, std::string> frame = next_packet_frame();
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->message, sync);
        EXPECT_GE(frame->timestamp, *sent);
        EXPECT_LT(frame->timestamp, resumed);
    }
    ASSERT_NO_FATAL_FAILURE(expect_orderly_end({}));
}

// A helper that was stopped or starved reads its datagrams late, but their
// stamps are right: none is replaced for its age, and no warning is written.
TEST_F(HelperKernelStamps, StampOfADatagramReadSecondsLateIsKept) {
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity(KERNEL_MODE));
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    ASSERT_NO_FATAL_FAILURE(stop_helper());
    Bytes sync = peer_sync(PTP_EVENT_PORT);
    std::expected<std::uint64_t, std::string> sent = peer->send_to_group(sync);
    ASSERT_TRUE(sent) << sent.error();
    std::this_thread::sleep_for(1500ms);
    std::uint64_t resumed = monotonic_ns();
    ASSERT_TRUE(helper().process().kill(SIGCONT));
    std::expected<PacketFrame, std::string> frame = next_packet_frame();
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->message, sync);
    EXPECT_GE(frame->timestamp, *sent);
    EXPECT_LT(frame->timestamp, resumed - 1'000'000'000);
    ASSERT_NO_FATAL_FAILURE(expect_orderly_end({}));
}

TEST_F(HelperKernelStamps, SendTimeLiesBetweenTheFrameAndThePeersReceipt) {
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity(KERNEL_MODE));
    for (std::uint16_t seq = 1; seq <= 3; ++seq) {
        SCOPED_TRACE(seq);
        std::uint64_t before = monotonic_ns();
        ASSERT_NO_FATAL_FAILURE(send_to_helper(own_delay_req_frame(seq)));
        std::expected<std::uint64_t, std::string> send_time = ack_send_time(seq);
        ASSERT_TRUE(send_time) << send_time.error();
        std::expected<Datagram, std::string> datagram = peer->receive(STEP_TIMEOUT);
        std::uint64_t received = monotonic_ns();
        ASSERT_TRUE(datagram) << datagram.error();
        EXPECT_EQ(datagram->bytes, own_delay_req(seq));
        EXPECT_GE(*send_time, before);
        EXPECT_LE(*send_time, received);
    }
    ASSERT_NO_FATAL_FAILURE(expect_orderly_end({}));
}

TEST_F(HelperKernelStamps, StampHeldBackByAQueueingQdiscIsStillUsed) {
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity(KERNEL_MODE));
    ASSERT_NO_FATAL_FAILURE(delay_by_queueing());
    std::uint64_t before = monotonic_ns();
    ASSERT_NO_FATAL_FAILURE(send_to_helper(filler_frame()));
    ASSERT_NO_FATAL_FAILURE(send_to_helper(own_delay_req_frame(9)));
    std::expected<SendTimeAckFrame, std::string> filler_ack = next_ack();
    ASSERT_TRUE(filler_ack) << filler_ack.error();
    std::expected<std::uint64_t, std::string> send_time = ack_send_time(9);
    ASSERT_TRUE(send_time) << send_time.error();
    // The reading before `sendto` would be within microseconds of `before`;
    // the stamp comes after the fragments ahead of it have left.
    EXPECT_GE(*send_time, before + 2'000'000);
    EXPECT_LE(*send_time, monotonic_ns());
    ASSERT_NO_FATAL_FAILURE(expect_orderly_end({}));
}

TEST_F(HelperKernelStamps, DroppedPacketFallsBackWithAWarningAndKeysStayMatched) {
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity(KERNEL_MODE));
    ASSERT_NO_FATAL_FAILURE(drop_everything());
    std::uint64_t before = monotonic_ns();
    ASSERT_NO_FATAL_FAILURE(send_to_helper(own_delay_req_frame(5)));
    ASSERT_NO_FATAL_FAILURE(expect_ack(5, before));
    std::expected<LogRecord, WaitError> warning = helper().wait_for_record(
        [](const LogRecord& r) { return r.level == LEVEL_WARN; }, STEP_TIMEOUT);
    ASSERT_TRUE(warning) << warning.error().message;
    const std::string fallback =
        "Using the user-space send time for DELAY_REQ sequence id 5 on interface 0: no kernel stamp within "
        "10000 us (1 sends since the last such warning)";
    EXPECT_EQ(warning->text, fallback);
    // The dropped send used up its key; the next stamp still matches its own.
    ASSERT_NO_FATAL_FAILURE(delay_by_queueing());
    before = monotonic_ns();
    ASSERT_NO_FATAL_FAILURE(send_to_helper(filler_frame()));
    ASSERT_NO_FATAL_FAILURE(send_to_helper(own_delay_req_frame(6)));
    ASSERT_TRUE(next_ack());
    std::expected<std::uint64_t, std::string> send_time = ack_send_time(6);
    ASSERT_TRUE(send_time) << send_time.error();
    EXPECT_GE(*send_time, before + 2'000'000);
    std::expected<Datagram, std::string> datagram = peer->receive(STEP_TIMEOUT);
    ASSERT_TRUE(datagram) << datagram.error();
    EXPECT_EQ(datagram->bytes, own_delay_req(6));
    ASSERT_NO_FATAL_FAILURE(expect_orderly_end({}));
}

// A send whose stamp never comes (the qdisc drops it) holds back only the
// acknowledgements, its own and those behind it, never the relay: datagrams
// that arrive meanwhile are forwarded as they come, ahead of the
// acknowledgement, and the acknowledgements keep the order of the sends.
// Before, the loop waited for the stamp, so every datagram that arrived after
// the send was forwarded after its acknowledgement.
TEST_F(HelperKernelStamps, DroppedSendHoldsBackOnlyTheAcknowledgementsNotTheRelay) {
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity(KERNEL_MODE));
    ASSERT_NO_FATAL_FAILURE(drop_everything());
    // The peer's stream, a SYNC every 200 us until the acknowledgements are in
    // (bounded, in case they never come).
    std::atomic<bool> stop{false};
    std::atomic<std::uint16_t> streamed{0};
    std::thread stream([&] {
        for (std::uint16_t seq = 0; !stop && seq < 20'000; ++seq) {
            (void)peer->send_to_group(peer_sync(seq));
            streamed = static_cast<std::uint16_t>(seq + 1);
            std::this_thread::sleep_for(200us);
        }
    });
    std::expected<PacketFrame, std::string> first = next_packet_frame();
    // Two event messages whose stamps never come, then a general message,
    // whose send time is known at once but whose acknowledgement comes last.
    Bytes own_sync = build_sync(clock_identity_from_u64(FAULT_HELPER_CLOCK_ID), 1, 7, 0, PtpTimestamp{});
    Bytes frames = own_delay_req_frame(5);
    Bytes second = own_delay_req_frame(6);
    Bytes general = encode_packet_frame(true, 0, 0, own_sync);
    frames.insert(frames.end(), second.begin(), second.end());
    frames.insert(frames.end(), general.begin(), general.end());
    send_to_helper(frames);
    std::vector<SendTimeAckFrame> acks;
    std::vector<std::uint64_t> peer_stamps{first ? first->timestamp : 0};
    std::vector<std::size_t> peer_frames_before_ack;  // per acknowledgement
    auto take = [&](const Frame& frame) {
        if (const SendTimeAckFrame* ack = std::get_if<SendTimeAckFrame>(&frame)) {
            acks.push_back(*ack);
            peer_frames_before_ack.push_back(peer_stamps.size());
        } else if (const PacketFrame* f = std::get_if<PacketFrame>(&frame); f && f->message != own_sync) {
            EXPECT_EQ(f->message, peer_sync(static_cast<std::uint16_t>(peer_stamps.size())));
            peer_stamps.push_back(f->timestamp);
        }
    };
    while (acks.size() < 3) {
        std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
        if (!frame) {
            ADD_FAILURE() << frame.error().message << " after " << acks.size() << " acknowledgements";
            break;
        }
        take(*frame);
    }
    stop = true;
    stream.join();
    // The rest of the stream, so that each SYNC is seen forwarded once, in order.
    while (peer_stamps.size() < streamed) {
        std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
        ASSERT_TRUE(frame) << frame.error().message << " after " << peer_stamps.size() << " of " << streamed;
        take(*frame);
    }
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->message, peer_sync(0));
    ASSERT_EQ(acks.size(), 3u);
    const std::vector<std::pair<std::uint8_t, std::uint16_t>> want = {{PTP_DELAY_REQ, 5}, {PTP_DELAY_REQ, 6}, {PTP_SYNC, 7}};
    for (std::size_t i = 0; i < acks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(acks[i].message_type, want[i].first);
        EXPECT_EQ(acks[i].sequence_id, want[i].second);
    }
    // SYNCs stamped after the first send and forwarded before its
    // acknowledgement: some fifty in its 10 ms on a quiet machine, none if
    // the relay waited for the stamp.
    std::size_t relayed_meanwhile = 0;
    for (std::size_t i = 0; i < peer_frames_before_ack[0]; ++i) {
        relayed_meanwhile += peer_stamps[i] > acks[0].send_time ? 1 : 0;
    }
    EXPECT_GE(relayed_meanwhile, 1u);
    EXPECT_TRUE(std::is_sorted(peer_stamps.begin(), peer_stamps.end()));
    // The second fallback is held back by the rate limit and reported before the end.
    ASSERT_NO_FATAL_FAILURE(expect_orderly_end(
        {"Using the user-space send time for DELAY_REQ sequence id 5 on interface 0: no kernel stamp within "
         "10000 us (1 sends since the last such warning)",
         "Using the user-space send time for DELAY_REQ sequence id 6 on interface 0: no kernel stamp within "
         "10000 us (1 sends since the last such warning)"}));
}

// A fallback that the rate limit holds back is reported at the first
// wake-up after its second has passed, not only with the next fallback.
TEST_F(HelperKernelStamps, AFallbackHeldBackIsReportedOnceItsSecondHasPassed) {
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity(KERNEL_MODE));
    ASSERT_NO_FATAL_FAILURE(drop_everything());
    Bytes frames = own_delay_req_frame(5);
    Bytes second = own_delay_req_frame(6);
    frames.insert(frames.end(), second.begin(), second.end());
    ASSERT_NO_FATAL_FAILURE(send_to_helper(frames));
    for (std::uint16_t seq : {std::uint16_t{5}, std::uint16_t{6}}) {
        std::expected<std::uint64_t, std::string> send_time = ack_send_time(seq);
        ASSERT_TRUE(send_time) << send_time.error();
    }
    auto fallback = [](std::uint16_t seq) {
        return "Using the user-space send time for DELAY_REQ sequence id " + std::to_string(seq) +
               " on interface 0: no kernel stamp within 10000 us (1 sends since the last such warning)";
    };
    auto warning = [this] {
        return helper().wait_for_record([](const LogRecord& r) { return r.level == LEVEL_WARN; }, STEP_TIMEOUT);
    };
    std::expected<LogRecord, WaitError> first = warning();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->text, fallback(5));
    std::this_thread::sleep_for(1100ms);
    // A general message wakes the helper; its send is not stamped.
    Bytes own_sync = build_sync(clock_identity_from_u64(FAULT_HELPER_CLOCK_ID), 1, 7, 0, PtpTimestamp{});
    ASSERT_NO_FATAL_FAILURE(send_to_helper(encode_packet_frame(true, 0, 0, own_sync)));
    std::expected<LogRecord, WaitError> held = warning();
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(held->text, fallback(6));
    ASSERT_TRUE(next_ack());
    ASSERT_NO_FATAL_FAILURE(expect_orderly_end({}));
}

// More sends than the queue of sends awaiting their stamps holds: standard
// input waits while it is full, and every send is acknowledged, in order.
TEST_F(HelperKernelStamps, SendsBeyondTheQueueOfDroppedSendsWaitAndAreAcknowledgedInOrder) {
    constexpr std::uint16_t SENDS = 150;
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity(KERNEL_MODE));
    ASSERT_NO_FATAL_FAILURE(drop_everything());
    Bytes frames;
    for (std::uint16_t seq = 0; seq < SENDS; ++seq) {
        Bytes f = own_delay_req_frame(seq);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    std::uint64_t previous = monotonic_ns();
    ASSERT_NO_FATAL_FAILURE(send_to_helper(frames));
    for (std::uint16_t seq = 0; seq < SENDS; ++seq) {
        std::expected<std::uint64_t, std::string> send_time = ack_send_time(seq);
        ASSERT_TRUE(send_time) << send_time.error();
        ASSERT_GE(*send_time, previous) << seq;
        previous = *send_time;
    }
    std::expected<SessionOutput, std::string> output = finish_helper();
    ASSERT_TRUE(output) << output.error();
    // Every fallback is counted by a warning.
    std::uint64_t counted = 0;
    for (const std::string& w : texts_at_level(output->records, LEVEL_WARN)) {
        std::size_t open = w.rfind(" (");
        ASSERT_NE(open, std::string::npos) << w;
        counted += std::stoull(w.substr(open + 2));
    }
    EXPECT_EQ(counted, SENDS);
    expect_exit_with_error(*output, {"Failed polling", "Hang up during polling on stdin for interface 1"});
}

TEST_F(HelperKernelStamps, BurstOf500SendsIsAcknowledgedInOrderAndTheSocketStillReceives) {
    constexpr std::uint16_t BURST = 500;
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity(KERNEL_MODE));
    Bytes frames;
    for (std::uint16_t seq = 0; seq < BURST; ++seq) {
        Bytes f = own_delay_req_frame(seq);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    std::uint64_t previous = monotonic_ns();
    ASSERT_NO_FATAL_FAILURE(send_to_helper(frames));
    for (std::uint16_t seq = 0; seq < BURST; ++seq) {
        std::expected<std::uint64_t, std::string> send_time = ack_send_time(seq);
        ASSERT_TRUE(send_time) << send_time.error();
        ASSERT_GE(*send_time, previous) << seq;
        previous = *send_time;
    }
    ASSERT_NO_FATAL_FAILURE(expect_forwarded(*peer, peer_sync(77)));
    ASSERT_NO_FATAL_FAILURE(expect_orderly_end({}));
}

TEST_F(HelperKernelStamps, InterfaceWithoutSendStampsSaysSoAndKeepsUserSendTimes) {
    const std::string bridge = "mvbr0";
    ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"link", "add", "name", bridge, "type", "bridge"}));
    ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"address", "add", "10.250.0.1/24", "dev", bridge}));
    ASSERT_NO_FATAL_FAILURE(ip_in_helper_netns({"link", "set", bridge, "up"}));
    std::vector<std::string> args = KERNEL_MODE;
    args.insert(args.end(), {"-i", bridge});
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity(args));
    std::uint64_t before = monotonic_ns();
    ASSERT_NO_FATAL_FAILURE(send_to_helper(own_delay_req_frame(3)));
    ASSERT_NO_FATAL_FAILURE(expect_ack(3, before));
    ASSERT_NO_FATAL_FAILURE(expect_orderly_end(
        {"Interface mvbr0 has no software transmit timestamps; its send times stay user-space readings"}));
}

// Whether the helper's own event message comes back to it through the host's
// multicast loopback: in user mode it does, as it always has; in kernel mode a
// stamped event socket does not loop its sends, because the kernel delivers
// the looped copy inside `sendto` before the transmit stamp is taken.
struct LoopbackCase {
    const char* name;
    std::vector<std::string> args;
    bool looped_back;
};

void PrintTo(const LoopbackCase& c, std::ostream* os) { *os << c.name; }

class HelperOwnEventMessage : public HelperKernelStamps, public ::testing::WithParamInterface<LoopbackCase> {};

TEST_P(HelperOwnEventMessage, ComesBackOnlyWhereSendsAreNotStamped) {
    const LoopbackCase& c = GetParam();
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    ASSERT_NO_FATAL_FAILURE(start_helper_with_identity(c.args));
    Bytes sync = build_sync(clock_identity_from_u64(FAULT_HELPER_CLOCK_ID), 1, 21, 0, PtpTimestamp{});
    ASSERT_NO_FATAL_FAILURE(send_to_helper(encode_packet_frame(false, 0, 0, sync)));
    std::expected<Frame, WaitError> ack = helper().wait_for_frame(STEP_TIMEOUT);
    ASSERT_TRUE(ack) << ack.error().message;
    ASSERT_TRUE(std::holds_alternative<SendTimeAckFrame>(*ack));
    std::expected<Datagram, std::string> datagram = peer->receive(STEP_TIMEOUT);
    ASSERT_TRUE(datagram) << datagram.error();
    EXPECT_EQ(datagram->bytes, sync);
    // A looped copy is queued on the helper's socket before `sendto` returns,
    // so it would be forwarded ahead of anything the peer sends from now on.
    if (c.looped_back) {
        std::expected<PacketFrame, std::string> own = next_packet_frame();
        ASSERT_TRUE(own) << own.error();
        EXPECT_EQ(own->message, sync);
    }
    ASSERT_NO_FATAL_FAILURE(expect_forwarded(*peer, peer_sync(78)));
    ASSERT_NO_FATAL_FAILURE(expect_orderly_end({}));
}

INSTANTIATE_TEST_SUITE_P(Modes, HelperOwnEventMessage,
                         ::testing::Values(LoopbackCase{"user", {}, true}, LoopbackCase{"kernel", KERNEL_MODE, false}),
                         [](const ::testing::TestParamInfo<LoopbackCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace mivo_ptp::system_tests
