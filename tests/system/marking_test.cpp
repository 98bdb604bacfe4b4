// How the helper's packets look on the wire with the marking options, read
// on the peer's end of the link: --peer-delay sends the peer-delay messages
// to 224.0.0.107 with TTL 1 whatever --ttl says, and everything else as
// before; --dscp, --dscp-event and --dscp-general set the DSCP in the TOS
// byte of each socket's packets.
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "ip_probe.hpp"
#include "netns_fixture.hpp"
#include "wire.hpp"

namespace mivo_ptp::system_tests {
namespace {

// The text form that -c takes of the same value as HELPER_CLOCK_ID. The two must change together:
// the helper is started with this one, while the tests build its messages from the number.
constexpr const char* HELPER_CLOCK_ID_ARG = "0x0011223344556677";
constexpr std::uint64_t HELPER_CLOCK_ID = 0x0011223344556677;
constexpr const char* PDELAY_GROUP = "224.0.0.107";

// A peer-delay message of the helper: header and a 20-byte body.
Bytes helper_pdelay(std::uint8_t type, std::uint16_t sequence_id) {
    // The types used below are 2 for PDELAY_REQ, 3 for PDELAY_RESP and 10 for
    // PDELAY_RESP_FOLLOW_UP.
    PtpHeader header = make_header(type, PortIdentity{clock_identity_from_u64(HELPER_CLOCK_ID), 1}, sequence_id, 0);
    // 34 bytes of PTP header plus the 20 zero bytes of body. A body of another size needs another
    // length here.
    header.message_length = 54;
    return build_message(header, Bytes(20, 0));
}

Bytes helper_sync(std::uint16_t sequence_id) {
    return build_sync(clock_identity_from_u64(HELPER_CLOCK_ID), 1, sequence_id, 0, PtpTimestamp{});
}

class HelperMarking : public NetnsTest {
protected:
    // Sends `message` framed as EVENT or GENERAL, takes its SEND_TIME_ACK
    // (passing over the helper's earlier messages that the group looped back
    // to it), and returns what `probe` received.
    std::expected<ProbedDatagram, std::string> send_and_probe(const IpProbe& probe, bool general,
                                                              const Bytes& message) {
        // The caller must have opened `probe` by now, since a datagram that arrives before its
        // socket exists is lost.
        send_to_helper(encode_packet_frame(general, 0, 0, message));
        // The limit is on frames, and each wait has its own STEP_TIMEOUT, so the worst case is
        // eight of them. A failed wait ends the loop at once.
        for (int i = 0; i < 8; ++i) {
            std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
            if (!frame) {
                return std::unexpected(frame.error().message);
            }
            if (std::holds_alternative<SendTimeAckFrame>(*frame)) {
                // Reading the probe only after the acknowledgement keeps the errors apart: a
                // helper that never acknowledged is reported as such, and a time-out here means
                // that the packet did not reach the peer.
                return probe.receive(STEP_TIMEOUT);
            }
        }
        return std::unexpected("no SEND_TIME_ACK among 8 frames");
    }
};

TEST_F(HelperMarking, PeerDelayMessagesGoToTheirGroupWithTtl1AndTheRestAsBefore) {
    struct Case {
        const char* name;
        bool peer_delay;
        bool general;
        Bytes message;
        const char* group;
        int ttl;
    };
    // The fourth row shows that the message type and not the framing picks the group. The last two
    // change one condition each: with the option but another message, or with the message but no
    // option, the packet keeps the usual group and the TTL of 7.
    const Case cases[] = {
        {"PDELAY_REQ", true, false, helper_pdelay(2, 1), PDELAY_GROUP, 1},
        {"PDELAY_RESP", true, false, helper_pdelay(3, 2), PDELAY_GROUP, 1},
        {"PDELAY_RESP_FOLLOW_UP", true, true, helper_pdelay(10, 3), PDELAY_GROUP, 1},
        {"PDELAY_REQ framed as GENERAL", true, true, helper_pdelay(2, 4), PDELAY_GROUP, 1},
        {"SYNC with --peer-delay", true, false, helper_sync(5), PTP_MULTICAST_GROUP, 7},
        {"PDELAY_REQ without --peer-delay", false, false, helper_pdelay(2, 6), PTP_MULTICAST_GROUP, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 7 differs from the 1 expected of peer-delay messages, so a send that wrongly followed
        // --ttl would show.
        std::vector<std::string> args{"-c", HELPER_CLOCK_ID_ARG, "--ttl", "7"};
        if (c.peer_delay) {
            args.push_back("--peer-delay");
        }
        ASSERT_NO_FATAL_FAILURE(start_running_helper(args));
        // The probe is given both groups in every case, so that a message sent to the wrong one
        // fails on the address comparison with both addresses printed, not on a time-out.
        std::expected<IpProbe, std::string> probe =
            IpProbe::open(peer_netns(), link().peer_interface, c.general ? PTP_GENERAL_PORT : PTP_EVENT_PORT,
                          {PTP_MULTICAST_GROUP, PDELAY_GROUP});
        ASSERT_TRUE(probe) << probe.error();
        std::expected<ProbedDatagram, std::string> got = send_and_probe(*probe, c.general, c.message);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->bytes, c.message);
        EXPECT_EQ(got->destination_address, c.group);
        EXPECT_EQ(got->ttl, c.ttl);
        EXPECT_EQ(got->source_address, link().helper_address);
    }
}

TEST_F(HelperMarking, PeerDelayJoinsBothSocketsToThePeerDelayGroup) {
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG, "--peer-delay"}));
    for (std::uint16_t port : {PTP_EVENT_PORT, PTP_GENERAL_PORT}) {
        SCOPED_TRACE(port);
        std::expected<IpProbe, std::string> peer = IpProbe::open(peer_netns(), link().peer_interface, port, {});
        ASSERT_TRUE(peer) << peer.error();
        // The port doubles as the sequence id, so the two requests differ and the frame of one
        // cannot pass for that of the other. The sender is the peer's clock, not the helper's.
        PtpHeader header = make_header(2, PortIdentity{clock_identity_from_u64(PEER_CLOCK_ID), 1}, port, 0);
        header.message_length = 54;
        Bytes request = build_message(header, Bytes(20, 0));
        // Sent to the group and not to the helper's address, so it arrives only if the socket on
        // this port has joined.
        ASSERT_TRUE(peer->send_to(PDELAY_GROUP, port, request));
        std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
        ASSERT_TRUE(frame) << frame.error().message;
        const PacketFrame* packet = std::get_if<PacketFrame>(&*frame);
        ASSERT_NE(packet, nullptr) << describe(*frame);
        // The receive time cannot be foretold, so it is copied from the frame itself. The
        // comparison therefore checks everything but the timestamp, including the leading 0 for
        // the event port or 1 for the general port.
        EXPECT_EQ(wire_form(*frame),
                  received_frame_bytes(port == PTP_EVENT_PORT ? 0 : 1, 0, packet->timestamp, request));
    }
}

TEST_F(HelperMarking, DscpOptionsSetTheTosByteOfEachSocketsPackets) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int event_tos;
        int general_tos;
    };
    // The DSCP fills the upper six bits of the TOS byte, so each expected value is the option
    // shifted left by two: 46 gives 0xB8, 10 gives 0x28 and 63 gives 0xFC. In the last row --dscp
    // sets both sockets to 46 first, and the later options then replace each.
    const Case cases[] = {
        {"unset", {}, 0x00, 0x00},
        {"--dscp 46 (EF)", {"--dscp", "46"}, 0xB8, 0xB8},
        {"each its own", {"--dscp-event", "46", "--dscp-general", "10"}, 0xB8, 0x28},
        {"the later option wins", {"--dscp", "46", "--dscp-general", "0", "--dscp-event", "63"}, 0xFC, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-c", HELPER_CLOCK_ID_ARG};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_NO_FATAL_FAILURE(start_running_helper(args));
        for (bool general : {false, true}) {
            SCOPED_TRACE(general ? "general" : "event");
            std::expected<IpProbe, std::string> probe = IpProbe::open(
                peer_netns(), link().peer_interface, general ? PTP_GENERAL_PORT : PTP_EVENT_PORT, {PTP_MULTICAST_GROUP});
            ASSERT_TRUE(probe) << probe.error();
            // The same SYNC serves both rounds, because the framing and not the message type
            // decides which socket sends it.
            std::expected<ProbedDatagram, std::string> got = send_and_probe(*probe, general, helper_sync(9));
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->tos, general ? c.general_tos : c.event_tos);
        }
    }
}

// A unicast send carries the socket's DSCP too.
TEST_F(HelperMarking, UnicastSendsCarryTheDscp) {
    // Must be set before the start, since start_command hands it to the session.
    unicast_frames_ = true;
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG, "--unicast", "--dscp-event", "46"}));
    std::expected<IpProbe, std::string> probe = IpProbe::open(peer_netns(), link().peer_interface, PTP_EVENT_PORT, {});
    ASSERT_TRUE(probe) << probe.error();
    Bytes sync = build_sync(clock_identity_from_u64(PEER_CLOCK_ID), 1, 1, 0, PtpTimestamp{});
    ASSERT_TRUE(probe->send_to(link().helper_address, PTP_EVENT_PORT, sync));
    // Only the arrival of a frame counts here; it is taken so that the helper has heard the peer
    // before the unicast send.
    std::expected<Frame, WaitError> heard = helper().wait_for_frame(STEP_TIMEOUT);
    ASSERT_TRUE(heard) << heard.error().message;
    std::array<std::uint8_t, 4> to{};
    ::inet_pton(AF_INET, link().peer_address.c_str(), to.data());
    Bytes request = build_delay_req(clock_identity_from_u64(HELPER_CLOCK_ID), 1, 2, 0, PtpTimestamp{});
    ASSERT_NO_FATAL_FAILURE(send_to_helper(encode_unicast_packet_frame(false, 0, 0, to, request)));
    std::expected<ProbedDatagram, std::string> got = probe->receive(STEP_TIMEOUT);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->bytes, request);
    EXPECT_EQ(got->tos, 0xB8);
    EXPECT_EQ(got->destination_address, link().peer_address);
}

}  // namespace
}  // namespace mivo_ptp::system_tests

namespace mivo_ptp::system_tests {
namespace {

// In kernel-stamp mode a peer-delay message (sent with its own TTL) and the
// messages around it keep their transmit stamps: the kernel counts every
// send alike, so the helper's send keys stay in step.
TEST_F(HelperMarking, KernelStampsCoverPeerDelaySendsAndTheOnesAfterThem) {
    ASSERT_NO_FATAL_FAILURE(
        start_running_helper({"-c", HELPER_CLOCK_ID_ARG, "--peer-delay", "--timestamps", "kernel"}));
    std::expected<IpProbe, std::string> probe =
        IpProbe::open(peer_netns(), link().peer_interface, PTP_EVENT_PORT, {PTP_MULTICAST_GROUP, PDELAY_GROUP});
    ASSERT_TRUE(probe) << probe.error();
    // Peer-delay and ordinary messages alternate on the event socket, so a send key that slipped
    // on one would show on the next.
    const Bytes messages[] = {helper_pdelay(2, 1), helper_sync(2), helper_pdelay(3, 3), helper_sync(4)};
    for (const Bytes& message : messages) {
        // Read before the frame is written, and again after the acknowledgement, so the two
        // readings enclose the real send. This needs send_time to be on the same monotonic clock.
        std::uint64_t before = monotonic_ns();
        ASSERT_NO_FATAL_FAILURE(send_to_helper(encode_packet_frame(false, 0, 0, message)));
        // Unlike send_and_probe, this passes over nothing: the very next frame must be the
        // acknowledgement.
        std::expected<Frame, WaitError> ack = helper().wait_for_frame(STEP_TIMEOUT);
        ASSERT_TRUE(ack) << ack.error().message;
        const SendTimeAckFrame* fields = std::get_if<SendTimeAckFrame>(&*ack);
        ASSERT_NE(fields, nullptr) << describe(*ack);
        EXPECT_GE(fields->send_time, before);
        EXPECT_LE(fields->send_time, monotonic_ns());
        std::expected<ProbedDatagram, std::string> got = probe->receive(STEP_TIMEOUT);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->bytes, message);
    }
    // Every send kept its kernel stamp. (A receive may still fall back while
    // the kernel turns its receive stamping on for the first socket.)
    for (const std::string& text : texts_at_level(helper().records_seen(), LEVEL_WARN)) {
        EXPECT_FALSE(text.starts_with("Using the user-space send time")) << text;
    }
}

}  // namespace
}  // namespace mivo_ptp::system_tests
