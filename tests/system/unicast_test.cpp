// --unicast: what arrives is framed with its sender and whether it came to
// the group or to the helper's own address (EVENT_FROM/GENERAL_FROM), and an
// EVENT_TO/GENERAL_TO frame goes to a unicast destination, but only to one
// heard on that interface; any other is refused with a warning and a
// SEND_TIME_ACK whose send time is 0, and the helper goes on.
#include <array>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "ip_probe.hpp"
#include "netns_fixture.hpp"
#include "wire.hpp"

namespace mivo_ptp::system_tests {
namespace {

// The same identity in two forms: this text goes to the helper with -c, and the number below
// builds the messages that must carry the helper's identity. Change both together, or the
// DELAY_RESP meant for the helper in the kernel filter test would count as another clock's.
constexpr const char* HELPER_CLOCK_ID_ARG = "0x0011223344556677";
constexpr std::uint64_t HELPER_CLOCK_ID = 0x0011223344556677;
// How long a test listens before it takes silence as proof that nothing was sent. A passing check
// waits the full time, so this is kept far shorter than a wait for something expected needs to be.
constexpr std::chrono::milliseconds QUIET{300};

using Ipv4 = std::array<std::uint8_t, 4>;

Ipv4 octets(const std::string& dotted) {
    Ipv4 a{};
    ::inet_pton(AF_INET, dotted.c_str(), a.data());
    return a;
}

// What the helper writes for a datagram with --unicast: size n + 14, type 4
// or 5, position, time, the sender's four octets, the flags, the datagram.
Bytes from_frame_bytes(std::uint8_t type, std::uint8_t position, std::uint64_t time, const Ipv4& source,
                       std::uint8_t flags, std::span<const std::uint8_t> datagram) {
    Bytes out;
    // The size counts neither itself nor the type octet: position 1, time 8, source 4 and flags 1
    // make the 14. For a datagram of 44 octets the field holds 58 and the whole frame is 2 + 1 +
    // 58 = 61 octets.
    append_big_endian(out, datagram.size() + 14, 2);
    out.push_back(type);
    out.push_back(position);
    append_big_endian(out, time, 8);
    out.insert(out.end(), source.begin(), source.end());
    out.push_back(flags);
    out.insert(out.end(), datagram.begin(), datagram.end());
    return out;
}

// Everything but the sequence id is fixed, so a second call with the same id gives the same
// octets. Tests rely on that to compare what reached the peer with what was handed to the helper.
Bytes helper_delay_req(std::uint16_t sequence_id) {
    return build_delay_req(clock_identity_from_u64(HELPER_CLOCK_ID), 1, sequence_id, 0, PtpTimestamp{});
}

// As with the requests, the sequence id alone tells two of these apart. packet_with compares whole
// messages, so a test that sends several SYNCs needs a new id for each one it wants to recognise.
Bytes peer_sync(std::uint16_t sequence_id) {
    return build_sync(clock_identity_from_u64(PEER_CLOCK_ID), 1, sequence_id, 0, PtpTimestamp{3, 4});
}

// Fixture for the tests below. Its helpers take frames from one stream in arrival order, and a
// frame taken is gone: packet_with drops whatever it passes over, acknowledgements included, while
// next_ack insists that the very next frame is the one wanted. A test must therefore consume the
// frames it has caused before it asks for an acknowledgement.
class HelperUnicast : public NetnsTest {
protected:
    // Set in the constructor so that it already holds when a test body starts the helper. The test
    // that runs without --unicast has it set too, and still expects the plain frame type there.
    HelperUnicast() { unicast_frames_ = true; }

    // The next packet frame whose message is `message`, skipping others
    // (the helper's own multicast coming back to it).
    std::expected<PacketFrame, std::string> packet_with(const Bytes& message) {
        // The bound keeps a steady flow of other frames from holding the test for ever. Each turn
        // has its own STEP_TIMEOUT, and the first wait that fails ends the search at once.
        for (int i = 0; i < 16; ++i) {
            std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
            if (!frame) {
                return std::unexpected(frame.error().message);
            }
            // get_if gives null for any other kind of frame, so an acknowledgement is passed over
            // just like a packet with a different message.
            const PacketFrame* packet = std::get_if<PacketFrame>(&*frame);
            if (packet != nullptr && packet->message == message) {
                return *packet;
            }
        }
        return std::unexpected("no packet frame with the message among 16 frames");
    }

    // Takes exactly one frame and skips nothing, so an unexpected packet in front of the
    // acknowledgement is an error that describes that packet. The acknowledgement is returned as a
    // copy, since the frame it points into ends with this call.
    std::expected<SendTimeAckFrame, std::string> next_ack() {
        std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
        if (!frame) {
            return std::unexpected(frame.error().message);
        }
        if (const SendTimeAckFrame* ack = std::get_if<SendTimeAckFrame>(&*frame)) {
            return *ack;
        }
        return std::unexpected("not a SEND_TIME_ACK: " + describe(*frame));
    }

    // The peer of link `position` sends a SYNC to the helper's address, and
    // the helper has forwarded it: from now on the peer counts as heard.
    void make_peer_heard(const PeerSocket& peer, std::size_t position, std::uint16_t sequence_id) {
        // The ASSERT macros here return from this method only, not from the test. Callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE so that they stop as well.
        Bytes sync = peer_sync(sequence_id);
        std::expected<void, std::string> sent = peer.send_to(link(position).helper_address, sync);
        ASSERT_TRUE(sent) << sent.error();
        // Sending alone is not enough: the datagram and a later frame on stdin reach the helper by
        // different ways, and the frame could be handled first. Seeing the SYNC come out settles
        // the order, and also removes its frame from the stream before next_ack is used.
        std::expected<PacketFrame, std::string> frame = packet_with(sync);
        ASSERT_TRUE(frame) << frame.error();
    }
};

TEST_F(HelperUnicast, FramesEachDatagramWithItsSenderAndWhetherItCameToTheHelpersAddress) {
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG, "--unicast"}));
    struct Case {
        const char* name;
        std::uint16_t port;
        bool to_group;
        std::uint8_t type;
        std::uint8_t flags;
    };
    // Two independent choices make the four cases: the receiving socket decides the type (4 for
    // event, 5 for general) and the destination address decides the flags (1 for the helper's own
    // address, 0 for the group). A SYNC is sent to the general port as well, so the type has to
    // follow the socket and not the message.
    const Case cases[] = {
        {"event socket, group", PTP_EVENT_PORT, true, 4, 0x00},
        {"event socket, unicast", PTP_EVENT_PORT, false, 4, 0x01},
        {"general socket, group", PTP_GENERAL_PORT, true, 5, 0x00},
        {"general socket, unicast", PTP_GENERAL_PORT, false, 5, 0x01},
    };
    // The cases use ids 10 to 13, so a frame left over from one case cannot match the SYNC of the
    // next.
    std::uint16_t seq = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<PeerSocket, std::string> peer = open_peer(c.port);
        ASSERT_TRUE(peer) << peer.error();
        Bytes sync = peer_sync(seq++);
        // Read before the datagram leaves, and again after its frame has arrived, so the helper's
        // receive time has to lie between the two readings.
        std::uint64_t before = monotonic_ns();
        if (c.to_group) {
            std::expected<std::uint64_t, std::string> sent = peer->send_to_group(sync);
            ASSERT_TRUE(sent) << sent.error();
        } else {
            std::expected<void, std::string> sent = peer->send_to(link().helper_address, sync);
            ASSERT_TRUE(sent) << sent.error();
        }
        std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
        std::uint64_t after = monotonic_ns();
        ASSERT_TRUE(frame) << frame.error().message;
        const PacketFrame* packet = std::get_if<PacketFrame>(&*frame);
        ASSERT_NE(packet, nullptr) << describe(*frame);
        // The receive time cannot be known beforehand, so it is taken from the decoded frame and
        // put into the expected octets. This comparison thus checks every other field, and the two
        // range checks below it check the time.
        EXPECT_EQ(wire_form(*frame),
                  from_frame_bytes(c.type, 0, packet->timestamp, octets(link().peer_address), c.flags, sync))
            << hex(wire_form(*frame));
        EXPECT_GE(packet->timestamp, before);
        EXPECT_LE(packet->timestamp, after);
    }
}

TEST_F(HelperUnicast, SendsToAHeardSenderAndAcknowledgesTheSend) {
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG, "--unicast"}));
    std::expected<PeerSocket, std::string> heard = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(heard) << heard.error();
    // Heard once, through a SYNC on the event port, and that serves both cases: the GENERAL_TO
    // send to the same address must be permitted too, so what is remembered does not depend on the
    // port.
    ASSERT_NO_FATAL_FAILURE(make_peer_heard(*heard, 0, 1));
    struct Case {
        const char* name;
        bool general;
        std::uint16_t port;
    };
    const Case cases[] = {{"EVENT_TO", false, PTP_EVENT_PORT}, {"GENERAL_TO", true, PTP_GENERAL_PORT}};
    // 300 is 0x012C, with two different octets, so an acknowledgement that swapped them would not
    // match.
    std::uint16_t seq = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened before the frame is handed over, because a socket opened later would miss the
        // datagram. It listens on the case's own port, so receiving there also shows that the
        // helper chose the right destination port.
        std::expected<IpProbe, std::string> probe = IpProbe::open(peer_netns(), link().peer_interface, c.port, {});
        ASSERT_TRUE(probe) << probe.error();
        Bytes request = helper_delay_req(seq);
        std::uint64_t before = monotonic_ns();
        ASSERT_NO_FATAL_FAILURE(send_to_helper(
            encode_unicast_packet_frame(c.general, 0, 42, octets(link().peer_address), request)));
        std::expected<SendTimeAckFrame, std::string> ack = next_ack();
        std::uint64_t after = monotonic_ns();
        ASSERT_TRUE(ack) << ack.error();
        EXPECT_EQ(wire_form(*ack), send_time_ack_bytes(ack->send_time, 1, 0, seq));
        EXPECT_GE(ack->send_time, before);
        EXPECT_LE(ack->send_time, after);
        std::expected<ProbedDatagram, std::string> datagram = probe->receive(STEP_TIMEOUT);
        ASSERT_TRUE(datagram) << datagram.error();
        EXPECT_EQ(datagram->bytes, request);
        EXPECT_EQ(datagram->source_address, link().helper_address);
        EXPECT_EQ(datagram->destination_address, link().peer_address);
        ++seq;
    }
}

TEST_F(HelperUnicast, RefusesADestinationNotHeardOnTheInterfaceAndGoesOn) {
    // The second link has to exist before the helper starts, as its interface is named on the
    // command line. The order of the -i options gives the positions used below: link 0 is position
    // 0 and link 1 is position 1.
    ASSERT_NO_FATAL_FAILURE(add_link());
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG, "--unicast", "-i",
                                                  link(0).helper_interface, "-i", link(1).helper_interface}));
    std::expected<PeerSocket, std::string> peer0 = open_peer(PTP_EVENT_PORT, 0);
    ASSERT_TRUE(peer0) << peer0.error();
    // Only the peer of link 0 is ever heard, and only on interface 0. The peer of link 1 opens a
    // socket but sends nothing, which is what makes the cases below refusals.
    ASSERT_NO_FATAL_FAILURE(make_peer_heard(*peer0, 0, 1));
    std::expected<PeerSocket, std::string> peer1 = open_peer(PTP_EVENT_PORT, 1);
    ASSERT_TRUE(peer1) << peer1.error();
    struct Case {
        const char* name;
        std::uint8_t position;
        std::string destination;
        // The socket that a wrongly sent message would be expected to reach. It points into peer0
        // or peer1, which both outlive the cases.
        const PeerSocket* watched;
    };
    // Each case rules out one shortcut: the second address is known, but from interface 0 and not
    // from 1, and the group is refused on interface 0 even though a sender has been heard there.
    const Case cases[] = {
        {"never heard anywhere", 1, link(1).peer_address, &*peer1},
        {"heard on another interface", 1, link(0).peer_address, &*peer0},
        {"a group address", 0, PTP_MULTICAST_GROUP, &*peer0},
    };
    std::uint16_t seq = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(send_to_helper(
            encode_unicast_packet_frame(false, c.position, 7, octets(c.destination), helper_delay_req(seq))));
        // A refused frame is acknowledged too, under its own sequence id, so whoever waits for the
        // answer to that message still gets one.
        std::expected<SendTimeAckFrame, std::string> ack = next_ack();
        ASSERT_TRUE(ack) << ack.error();
        EXPECT_EQ(wire_form(*ack), send_time_ack_bytes(REFUSED_SEND_TIME, 1, 0, seq));
        std::expected<LogRecord, WaitError> warning = helper().wait_for_record(
            text_equals("Refused unicast destination " + c.destination + " on interface " +
                        std::to_string(c.position) + ": not heard from within 60 s"),
            STEP_TIMEOUT);
        EXPECT_TRUE(warning) << warning.error().message;
        EXPECT_EQ(warning->level, LEVEL_WARN);
        std::expected<Datagram, std::string> nothing = c.watched->receive(QUIET);
        EXPECT_FALSE(nothing) << "a refused message went out";
        ++seq;
    }
    // The helper goes on: a permitted send right after is sent and stamped.
    std::uint64_t before = monotonic_ns();
    // The three cases took ids 500 to 502, so this request carries 503. The comparison at the end
    // would therefore notice an earlier, refused request that turned up late.
    ASSERT_NO_FATAL_FAILURE(send_to_helper(
        encode_unicast_packet_frame(false, 0, 7, octets(link(0).peer_address), helper_delay_req(seq))));
    std::expected<SendTimeAckFrame, std::string> ack = next_ack();
    ASSERT_TRUE(ack) << ack.error();
    // A refusal has send time 0, which lies below any reading of the clock, so this bound also
    // shows that the message was not refused.
    EXPECT_GE(ack->send_time, before);
    std::expected<Datagram, std::string> datagram = peer0->receive(STEP_TIMEOUT);
    ASSERT_TRUE(datagram) << datagram.error();
    EXPECT_EQ(datagram->bytes, helper_delay_req(seq));
}

// A sender is remembered before the relay's drops, so one heard only through
// a DELAY_REQ may be sent to; the kernel filter drops that DELAY_REQ before
// the helper sees it, so with --kernel-filter the same sender is refused.
TEST_F(HelperUnicast, HearsSendersOfDroppedMessagesExceptWhatTheKernelFilterDrops) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool permitted;
    };
    const Case cases[] = {{"relay's drops", {}, true}, {"kernel filter", {"--kernel-filter"}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-c", HELPER_CLOCK_ID_ARG, "--unicast"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // Each case starts a helper of its own, so a sender heard in the first case does not count
        // as heard in the second.
        ASSERT_NO_FATAL_FAILURE(start_running_helper(args));
        std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
        ASSERT_TRUE(peer) << peer.error();
        Bytes their_request = build_delay_req(clock_identity_from_u64(PEER_CLOCK_ID), 1, 9, 0, PtpTimestamp{});
        ASSERT_TRUE(peer->send_to(link().helper_address, their_request));
        // A datagram that does not parse, behind it on the same socket: its
        // warning says that the DELAY_REQ before it has been dealt with, and
        // it makes nobody heard.
        ASSERT_TRUE(peer->send_to(link().helper_address, Bytes(20, 0x02)));
        // Twenty octets are fewer than the 34 of a PTP header, hence the warning. It is awaited in
        // both cases, so the kernel filter has to let such a short datagram through.
        std::expected<LogRecord, WaitError> invalid =
            helper().wait_for_record(text_contains("Received invalid PTP message"), STEP_TIMEOUT);
        ASSERT_TRUE(invalid) << invalid.error().message;
        ASSERT_NO_FATAL_FAILURE(send_to_helper(
            encode_unicast_packet_frame(false, 0, 0, octets(link().peer_address), helper_delay_req(77))));
        std::expected<SendTimeAckFrame, std::string> ack = next_ack();
        ASSERT_TRUE(ack) << ack.error();
        EXPECT_EQ(ack->send_time != REFUSED_SEND_TIME, c.permitted);
        // A permitted request gets the long timeout and ends the wait as soon as it arrives; a
        // refused one is given only the short silence.
        EXPECT_EQ(peer->receive(c.permitted ? STEP_TIMEOUT : QUIET).has_value(), c.permitted);
    }
}

TEST_F(HelperUnicast, WithoutTheOptionUnicastFramesAreUnexpectedTypes) {
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG}));
    std::expected<PeerSocket, std::string> peer = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(peer) << peer.error();
    Bytes sync = peer_sync(3);
    ASSERT_TRUE(peer->send_to(link().helper_address, sync));
    std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
    ASSERT_TRUE(frame) << frame.error().message;
    const PacketFrame* packet = std::get_if<PacketFrame>(&*frame);
    ASSERT_NE(packet, nullptr) << describe(*frame);
    // Without the option the frame has type 0 and holds no sender or flags, even though the SYNC
    // came to the helper's own address.
    EXPECT_EQ(wire_form(*frame), received_frame_bytes(0, 0, packet->timestamp, sync));
    // EVENT_TO is type 6 and GENERAL_TO is type 7. The peer has just been heard, so a missing
    // hearing cannot be the reason why these frames are turned away.
    for (bool general : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(send_to_helper(
            encode_unicast_packet_frame(general, 0, 0, octets(link().peer_address), helper_delay_req(1))));
        std::expected<LogRecord, WaitError> warning = helper().wait_for_record(
            text_equals(general ? "Unexpected stdin message type 7" : "Unexpected stdin message type 6"),
            STEP_TIMEOUT);
        EXPECT_TRUE(warning) << warning.error().message;
    }
    EXPECT_FALSE(peer->receive(QUIET).has_value());
}

// Kernel stamps and the kernel filter treat unicast as they treat the group:
// a unicast SYNC and a unicast DELAY_RESP for the helper arrive stamped by
// the kernel, a DELAY_RESP for another clock is dropped, and a unicast send
// is acknowledged with the kernel's send stamp.
TEST_F(HelperUnicast, KernelStampsAndTheKernelFilterServeUnicastAsTheGroup) {
    ASSERT_NO_FATAL_FAILURE(start_running_helper(
        {"-c", HELPER_CLOCK_ID_ARG, "--unicast", "--timestamps", "kernel", "--kernel-filter"}));
    std::expected<PeerSocket, std::string> event = open_peer(PTP_EVENT_PORT);
    ASSERT_TRUE(event) << event.error();
    std::expected<PeerSocket, std::string> general = open_peer(PTP_GENERAL_PORT);
    ASSERT_TRUE(general) << general.error();
    const ClockIdentity peer_id = clock_identity_from_u64(PEER_CLOCK_ID);
    Bytes sync = peer_sync(20);
    std::uint64_t before = monotonic_ns();
    ASSERT_TRUE(event->send_to(link().helper_address, sync));
    std::expected<PacketFrame, std::string> got = packet_with(sync);
    ASSERT_TRUE(got) << got.error();
    EXPECT_GE(got->timestamp, before);
    EXPECT_LE(got->timestamp, monotonic_ns());
    EXPECT_EQ(got->sender, (PacketSender{octets(link().peer_address), true}));

    // The two responses differ in sequence id and in the clock they answer. The foreign one goes
    // first on the same socket, so if it were let through, its frame would come out ahead and the
    // comparison below would fail.
    Bytes foreign = build_delay_resp(peer_id, 1, 21, 0, PtpTimestamp{1, 2}, PortIdentity{peer_id, 1});
    Bytes ours = build_delay_resp(peer_id, 1, 22, 0, PtpTimestamp{1, 2},
                                  PortIdentity{clock_identity_from_u64(HELPER_CLOCK_ID), 1});
    ASSERT_TRUE(general->send_to(link().helper_address, foreign));
    ASSERT_TRUE(general->send_to(link().helper_address, ours));
    std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
    ASSERT_TRUE(frame) << frame.error().message;
    const PacketFrame* packet = std::get_if<PacketFrame>(&*frame);
    ASSERT_NE(packet, nullptr) << describe(*frame);
    EXPECT_EQ(wire_form(*frame),
              from_frame_bytes(5, 0, packet->timestamp, octets(link().peer_address), 0x01, ours));

    // Taken anew, so that the lower bound belongs to this send and not to the SYNC received
    // earlier.
    before = monotonic_ns();
    ASSERT_NO_FATAL_FAILURE(send_to_helper(
        encode_unicast_packet_frame(false, 0, 0, octets(link().peer_address), helper_delay_req(23))));
    std::expected<SendTimeAckFrame, std::string> ack = next_ack();
    ASSERT_TRUE(ack) << ack.error();
    EXPECT_GE(ack->send_time, before);
    EXPECT_LE(ack->send_time, monotonic_ns());
    std::expected<Datagram, std::string> datagram = event->receive(STEP_TIMEOUT);
    ASSERT_TRUE(datagram) << datagram.error();
    EXPECT_EQ(datagram->bytes, helper_delay_req(23));
    // Every send kept its kernel stamp. (A receive may still fall back while
    // the kernel turns its receive stamping on for the first socket.)
    for (const std::string& text : texts_at_level(helper().records_seen(), LEVEL_WARN)) {
        EXPECT_FALSE(text.starts_with("Using the user-space send time")) << text;
    }
}

}  // namespace
}  // namespace mivo_ptp::system_tests

namespace mivo_ptp::system_tests {
namespace {

// A refusal's acknowledgement keeps its place among the others: in
// kernel-stamp mode behind an earlier send's, which waits for its stamp.
TEST_F(HelperUnicast, ARefusalIsAcknowledgedInSendOrder) {
    for (const char* mode : {"user", "kernel"}) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", HELPER_CLOCK_ID_ARG, "--unicast", "--timestamps", mode}));
        const ClockIdentity id = clock_identity_from_u64(HELPER_CLOCK_ID);
        Bytes frames = encode_packet_frame(false, 0, 0, build_sync(id, 1, 31, 0, PtpTimestamp{}));
        // No peer has sent anything to this helper, so nobody counts as heard and this frame is
        // refused. The group SYNCs around it, 31 and 33, need no hearing.
        Bytes refused = encode_unicast_packet_frame(false, 0, 0, octets(link().peer_address), helper_delay_req(32));
        Bytes after = encode_packet_frame(false, 0, 0, build_sync(id, 1, 33, 0, PtpTimestamp{}));
        frames.insert(frames.end(), refused.begin(), refused.end());
        frames.insert(frames.end(), after.begin(), after.end());
        std::uint64_t before = monotonic_ns();
        // All three frames go over in one piece, so the refusal is already queued behind the first
        // send and does not wait for that send's acknowledgement to be read.
        ASSERT_NO_FATAL_FAILURE(send_to_helper(frames));
        for (int seq : {31, 32, 33}) {
            SCOPED_TRACE(seq);
            std::expected<SendTimeAckFrame, std::string> ack;
            // Passing over the helper's own SYNCs that the group loops back
            // in the default mode.
            for (int i = 0; i < 4; ++i) {
                std::expected<Frame, WaitError> frame = helper().wait_for_frame(STEP_TIMEOUT);
                ASSERT_TRUE(frame) << frame.error().message;
                if (const SendTimeAckFrame* a = std::get_if<SendTimeAckFrame>(&*frame)) {
                    ack = *a;
                    break;
                }
            }
            ASSERT_TRUE(ack) << "no SEND_TIME_ACK";
            // The ids must come as 31, 32, 33. A refusal answered at once, ahead of a send still
            // waiting for its stamp, would show 32 first.
            EXPECT_EQ(ack->sequence_id, seq);
            if (seq == 32) {
                EXPECT_EQ(ack->send_time, REFUSED_SEND_TIME);
            } else {
                EXPECT_GE(ack->send_time, before);
            }
        }
    }
}

}  // namespace
}  // namespace mivo_ptp::system_tests
