// The network-to-main-process path: datagrams that a peer sends to the PTP
// group reach the main process as EVENT or GENERAL frames, stamped and
// unchanged, except those the helper filters out or cannot parse.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns_fixture.hpp"
#include "wire.hpp"

namespace mivo_ptp::system_tests {
namespace {

// Each test starts a helper, sends it datagrams from peer sockets and checks the frames that come
// out. A dropped datagram leaves no frame to wait for, so the tests of filtered and invalid input
// send a marker Sync after it: the marker's arrival ends the wait, and the number of frames shows
// whether the datagram was forwarded. Cases within a test share one helper, so each case must
// consume its own frames or the next one would read them.
constexpr const char* HELPER_CLOCK_ID_ARG = "0x0011223344556677";
// The same number as the argument string above; the two must change together, because the
// Delay_Resp cases derive their matching and differing identities from this one.
constexpr std::uint64_t HELPER_CLOCK_ID = 0x0011223344556677;

class HelperReceive : public NetnsTest {
protected:
    // The next frame, which must be an EVENT or GENERAL frame.
    std::expected<PacketFrame, std::string> next_packet_frame() {
        std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
        if (!frame) {
            return std::unexpected(frame.error().message);
        }
        if (const PacketFrame* packet = std::get_if<PacketFrame>(&*frame)) {
            return *packet;
        }
        // Any other kind of frame is an error and is not skipped, so an unexpected frame cannot go
        // unnoticed.
        return std::unexpected("not a packet frame: " + describe(*frame));
    }

    // Sends `datagram`, then a marker Sync on the same socket, and returns the
    // packet frames up to and including the marker's.
    std::expected<std::vector<PacketFrame>, std::string> frames_through_marker(const PeerSocket& peer,
                                                                               const Bytes& datagram,
                                                                               std::uint16_t marker_seq) {
        Bytes marker = marker_sync(marker_seq);
        // The order matters: the marker can only vouch for a datagram that was sent before it.
        for (const Bytes* b : std::initializer_list<const Bytes*>{&datagram, &marker}) {
            std::expected<std::uint64_t, std::string> sent = peer.send_to_group(*b);
            if (!sent) {
                return std::unexpected(sent.error());
            }
        }
        std::vector<PacketFrame> frames;
        // The whole message is compared, so the marker must differ from the datagram under test
        // and from earlier markers; otherwise the loop would stop too early. A marker that never
        // arrives ends the loop through the timeout in next_packet_frame.
        while (frames.empty() || frames.back().message != marker) {
            std::expected<PacketFrame, std::string> frame = next_packet_frame();
            if (!frame) {
                return std::unexpected(frame.error());
            }
            frames.push_back(std::move(*frame));
        }
        return frames;
    }
};

struct SocketCase {
    std::uint16_t port;
    std::uint8_t frame_type;
};

TEST_F(HelperReceive, ForwardsSyncUnchangedWithItsReceiveTime) {
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG}));
    // The same Sync goes to both ports: the port alone decides whether frame type 0 or 1 is
    // expected.
    const std::vector<SocketCase> cases = {{PTP_EVENT_PORT, 0}, {PTP_GENERAL_PORT, 1}};
    for (const SocketCase& c : cases) {
        SCOPED_TRACE(c.port);
        std::expected<PeerSocket, std::string> peer = open_peer(c.port);
        ASSERT_TRUE(peer) << peer.error();
        Bytes sync = build_sync(clock_identity_from_u64(PEER_CLOCK_ID), 1, 7, 0, PtpTimestamp{7, 5});
        // The time returned by the send is the lower bound for the receive stamp.
        std::expected<std::uint64_t, std::string> before = peer->send_to_group(sync);
        ASSERT_TRUE(before) << before.error();
        std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
        // Read before any check, so that it stays a close upper bound for the stamp.
        std::uint64_t after = monotonic_ns();
        ASSERT_TRUE(frame) << frame.error().message;
        const PacketFrame* packet = std::get_if<PacketFrame>(&*frame);
        ASSERT_NE(packet, nullptr) << describe(*frame);
        // The expected bytes borrow the frame's own timestamp, so this comparison covers the
        // layout and the message but says nothing about the time; the two bounds below check that.
        EXPECT_EQ(wire_form(*frame), received_frame_bytes(c.frame_type, 0, packet->timestamp, sync));
        EXPECT_GE(packet->timestamp, *before);
        EXPECT_LE(packet->timestamp, after);
    }
}

struct MessageCase {
    const char* name;
    Bytes message;
};

TEST_F(HelperReceive, ForwardsEveryMessageKindOtherThanDelayReq) {
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG}));
    const ClockIdentity peer_id = clock_identity_from_u64(PEER_CLOCK_ID);
    PtpHeader signaling = make_header(12, PortIdentity{peer_id, 1}, 3, 0);
    // A message of 34 bytes is a header without a body, the shortest length that the "Too short"
    // cases further down allow.
    signaling.message_length = 34;
    const std::vector<MessageCase> cases = {
        {"FOLLOW_UP", build_follow_up(peer_id, 1, 1, 0, PtpTimestamp{7, 5})},
        {"ANNOUNCE", build_announce(peer_id, 1, 2, 0, AnnounceFields{})},
        {"34-byte signaling message", build_message(signaling, {})},
        {"SYNC of domain 5 with trailing bytes",
         [&] {
             Bytes b = build_sync(peer_id, 1, 4, 5, PtpTimestamp{});
             // The Sync itself has 44 bytes, so 48 are sent, and all 48 must come back, including
             // the four beyond the message's own length.
             b.insert(b.end(), {0xDE, 0xAD, 0xBE, 0xEF});
             return b;
         }()},
    };
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_GENERAL_PORT);
    ASSERT_TRUE(peer) << peer.error();
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<std::uint64_t, std::string> sent = peer->send_to_group(c.message);
        ASSERT_TRUE(sent) << sent.error();
        std::expected<PacketFrame, std::string> frame = next_packet_frame();
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->message, c.message) << hex(frame->message);
        // Holds for the Sync case too, since the receiving port and not the message type makes a
        // frame general.
        EXPECT_TRUE(frame->general);
    }
}

TEST_F(HelperReceive, NamesTheReceivingInterfaceByItsPosition) {
    // The second link must exist before the helper starts, because its interface is named on the
    // command line.
    ASSERT_NO_FATAL_FAILURE(add_link());
    ASSERT_NO_FATAL_FAILURE(start_running_helper(
        {"-c", HELPER_CLOCK_ID_ARG, "-i", link(0).helper_interface, "-i", link(1).helper_interface}));
    // Runs against the order of the -i options, so a helper that numbered interfaces by first
    // arrival would report 0 where 1 is expected.
    for (std::size_t position : {1u, 0u}) {
        SCOPED_TRACE(position);
        std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT, position);
        ASSERT_TRUE(peer) << peer.error();
        // The position doubles as the sequence number, which makes the two messages
        // distinguishable.
        Bytes sync = marker_sync(static_cast<std::uint16_t>(position));
        std::expected<std::uint64_t, std::string> sent = peer->send_to_group(sync);
        ASSERT_TRUE(sent) << sent.error();
        std::expected<PacketFrame, std::string> frame = next_packet_frame();
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->interface_index, position);
        EXPECT_EQ(frame->message, sync);
    }
}

TEST_F(HelperReceive, DropsEveryDelayReq) {
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG}));
    // The helper's own identity is what lets a Delay_Resp through, so the second case checks that
    // it does not do the same for a Delay_Req.
    const std::vector<MessageCase> cases = {
        {"from the peer", build_delay_req(clock_identity_from_u64(PEER_CLOCK_ID), 1, 9, 0, PtpTimestamp{})},
        {"with the helper's own identity",
         build_delay_req(clock_identity_from_u64(HELPER_CLOCK_ID), 1, 9, 0, PtpTimestamp{})},
    };
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    std::uint16_t marker_seq = 100;
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<std::vector<PacketFrame>, std::string> frames =
            frames_through_marker(*peer, c.message, marker_seq++);
        ASSERT_TRUE(frames) << frames.error();
        // One frame is the marker alone; two would mean that the request came through ahead of it.
        EXPECT_EQ(frames->size(), 1u) << "the DELAY_REQ was forwarded";
    }
}

struct DelayRespCase {
    const char* name;
    std::uint64_t requesting_clock_id;
    bool forwarded;
};

TEST_F(HelperReceive, ForwardsDelayRespOnlyWhenItAnswersTheHelper) {
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG}));
    // The two XOR cases flip one bit at either end of the identity, turning the first byte from
    // 0x00 to 0x01 and the last from 0x77 to 0x76. A comparison that left out either end would
    // forward one of them.
    const std::vector<DelayRespCase> cases = {
        {"requested by the helper", HELPER_CLOCK_ID, true},
        {"first byte differs", HELPER_CLOCK_ID ^ 0x0100000000000000, false},
        {"last byte differs", HELPER_CLOCK_ID ^ 0x01, false},
        {"the peer's own", PEER_CLOCK_ID, false},
    };
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_GENERAL_PORT);
    ASSERT_TRUE(peer) << peer.error();
    // Advances with each case, so a marker is never mistaken for an earlier one.
    std::uint16_t marker_seq = 200;
    for (const DelayRespCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes resp = build_delay_resp(clock_identity_from_u64(PEER_CLOCK_ID), 1, 5, 0, PtpTimestamp{3, 4},
                                      PortIdentity{clock_identity_from_u64(c.requesting_clock_id), 1});
        std::expected<std::vector<PacketFrame>, std::string> frames =
            frames_through_marker(*peer, resp, marker_seq++);
        ASSERT_TRUE(frames) << frames.error();
        // A forwarded response gives two frames, itself and then the marker; a dropped one gives
        // only the marker. Being fatal, this check also guards the use of front as the response.
        ASSERT_EQ(frames->size(), c.forwarded ? 2u : 1u);
        if (c.forwarded) {
            EXPECT_EQ(frames->front().message, resp);
        }
    }
}

struct InvalidCase {
    const char* name;
    Bytes datagram;
    const char* parse_error;
};

// Takes its argument by value, so the shared Sync stays intact for the other cases; at throws if
// the index lies outside the message.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
    b.at(at) = value;
    return b;
}

TEST_F(HelperReceive, WarnsAboutAnInvalidDatagramAndForwardsTheNext) {
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG}));
    const Bytes sync = build_sync(clock_identity_from_u64(PEER_CLOCK_ID), 1, 1, 0, PtpTimestamp{});
    // Byte 3 is the low byte of messageLength. Setting it to 45 on a 44-byte Sync claims one byte
    // more than was sent, which gives "44 < 45", whereas the first two cases fail against the
    // 34-byte header minimum.
    const std::vector<InvalidCase> cases = {
        {"20 bytes", Bytes(20, 0x00), "Too short PTP message 20 < 34"},
        {"empty", Bytes{}, "Too short PTP message 0 < 34"},
        {"PTP version 1", with_byte(sync, 1, 0x01), "Unsupported PTP version 1"},
        {"messageLength beyond the datagram", with_byte(sync, 3, 45), "Too short PTP message 44 < 45"},
    };
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    std::vector<std::string> warnings;
    std::uint16_t marker_seq = 300;
    for (const InvalidCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<std::vector<PacketFrame>, std::string> frames =
            frames_through_marker(*peer, c.datagram, marker_seq++);
        ASSERT_TRUE(frames) << frames.error();
        // The single frame is the marker, which shows both that the invalid datagram was dropped
        // and that the helper still forwards after it.
        EXPECT_EQ(frames->size(), 1u);
        std::expected<LogRecord, WaitError> warning =
            helper().wait_for_record(text_contains("Received invalid PTP message"), STEP_TIMEOUT);
        ASSERT_TRUE(warning) << warning.error().message;
        // Compares the full text, so the sizes and the version number in the message are checked
        // along with the wording.
        EXPECT_EQ(warning->text, std::string("Received invalid PTP message: ") + c.parse_error);
        EXPECT_EQ(warning->level, LEVEL_WARN);
        EXPECT_EQ(warning->module_path, "mivo_ptp_helper");
    }
    std::expected<SessionOutput, std::string> output = finish_helper();
    ASSERT_TRUE(output) << output.error();
    // Each case has already waited for its one warning, so none may be left here; a second warning
    // for the same datagram, or one about a marker, fails the test.
    EXPECT_EQ(texts_at_level(output->records, LEVEL_WARN), std::vector<std::string>{});
}

}  // namespace
}  // namespace mivo_ptp::system_tests
