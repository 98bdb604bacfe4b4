// The peer delay port against injected frames: answering another port's
// request, measuring a neighbour (with corrections, in any order of the
// acknowledgement), our own requests looping back, several responders.
#include <gtest/gtest.h>

#include <vector>

#include "slave/peer_delay.hpp"
#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp::peer_delay {
namespace {

// Times in these tests are nanosecond counts, so 5 * S + 123 reads as 5 s and 123 ns.
constexpr std::uint64_t S = 1'000'000'000;
const ClockIdentity OURS = {0, 0, 0, 0xff, 0xfe, 0, 0, 1};
// Answers count only when they name this identity as the requester, so the port number has to be
// the one PeerDelayPort puts in its own messages.
const PortIdentity US{OURS, PeerDelayPort::PORT_NUMBER};
const PortIdentity PEER{{0, 0, 0, 0xff, 0xfe, 0, 0, 2}, 1};
const PortIdentity OTHER{{0, 0, 0, 0xff, 0xfe, 0, 0, 3}, 1};

// Requests and responses are event messages, the default here; a follow-up is a general message
// and has to pass true.
PacketFrame frame(std::vector<std::uint8_t> message, std::uint64_t at, bool general = false,
                  std::uint8_t interface_index = 0) {
    return PacketFrame{general, interface_index, at, std::move(message)};
}

// Takes the message apart and builds it again with the new correction. The parse result is used
// unchecked, so m must hold a readable PTP message. Corrections count in 2^-16 ns: 0x30000 is 3
// ns.
std::vector<std::uint8_t> with_correction(std::vector<std::uint8_t> m, std::int64_t correction) {
    PtpHeaderView view = *read_ptp_header(m);
    view.header.correction_field = correction;
    return build_message(view.header, view.body);
}

// A port with its identity set and measuring from time 0, so the next on_time sends its first
// request, which has sequence id 0.
PeerDelayPort started(std::uint8_t interface_index = 0) {
    PeerDelayPort port(0);
    port.set_clock_identity(OURS);
    port.measure_on(interface_index, 0);
    return port;
}

// The exchange seen from the responder: the request's receive time goes out in the response, and
// the response's own send time, known only from the acknowledgement, goes out in a follow-up. Both
// must leave by the interface the request came in on, here 2 and not the default 0.
TEST(PeerDelayPort, AnswersARequestWithItsReceiveTimeThenTheResponsesSendTime) {
    PeerDelayPort port(0);
    port.set_clock_identity(OURS);
    // These 3 ns must come back in the follow-up's correction, while the response itself carries
    // 0.
    auto request = with_correction(build_pdelay_req(PEER.clock_identity, 1, 77, 0, {}), 0x30000);
    Step step = port.on_packet(frame(request, 5 * S + 123, false, 2));
    ASSERT_EQ(step.outgoing.size(), 1u);
    const OutgoingMessage& resp = step.outgoing[0];
    EXPECT_EQ(resp.interface_index, 2);
    EXPECT_FALSE(resp.general);
    PtpHeader header = read_ptp_header(resp.message)->header;
    EXPECT_EQ(header.message_type, PTP_PDELAY_RESP);
    EXPECT_EQ(header.sequence_id, 77);
    EXPECT_EQ(header.source_port_identity, US);
    EXPECT_EQ(header.correction_field, 0);
    EXPECT_EQ(read_timestamp(resp.message), (PtpTimestamp{5, 123}));
    EXPECT_EQ(read_requesting_port_identity(resp.message), PEER);

    // Another type or sequence id is not ours to follow up.
    EXPECT_TRUE(port.on_send_time_ack({6 * S, PTP_DELAY_REQ, 0, 77}).outgoing.empty());
    EXPECT_TRUE(port.on_send_time_ack({6 * S, PTP_PDELAY_RESP, 0, 78}).outgoing.empty());
    // The send time 6 s + 9 ns has to be split into the follow-up's timestamp {6, 9}.
    step = port.on_send_time_ack({6 * S + 9, PTP_PDELAY_RESP, 0, 77});
    ASSERT_EQ(step.outgoing.size(), 1u);
    const OutgoingMessage& follow_up = step.outgoing[0];
    EXPECT_EQ(follow_up.interface_index, 2);
    EXPECT_TRUE(follow_up.general);
    header = read_ptp_header(follow_up.message)->header;
    EXPECT_EQ(header.message_type, PTP_PDELAY_RESP_FOLLOW_UP);
    EXPECT_EQ(header.sequence_id, 77);
    EXPECT_EQ(header.correction_field, 0x30000);
    EXPECT_EQ(read_timestamp(follow_up.message), (PtpTimestamp{6, 9}));
    EXPECT_EQ(read_requesting_port_identity(follow_up.message), PEER);
    // Answered once only.
    EXPECT_TRUE(port.on_send_time_ack({6 * S + 9, PTP_PDELAY_RESP, 0, 77}).outgoing.empty());
}

TEST(PeerDelayPort, AnswersNothingOfItsOwnAnotherDomainOrBeforeItsIdentity) {
    struct Case {
        const char* name;
        bool identity;
        std::vector<std::uint8_t> request;
    };
    // Each row spoils one condition of an answerable request: the sender's identity, the domain (4
    // against the port's 0), or the port's knowledge of its own identity.
    const Case cases[] = {
        {"our own request looping back", true, build_pdelay_req(OURS, 1, 1, 0, {})},
        {"another domain", true, build_pdelay_req(PEER.clock_identity, 1, 1, 4, {})},
        {"no clock identity yet", false, build_pdelay_req(PEER.clock_identity, 1, 1, 0, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerDelayPort port(0);
        if (c.identity) {
            port.set_clock_identity(OURS);
        }
        EXPECT_TRUE(port.on_packet(frame(c.request, S)).outgoing.empty());
    }
}

// The interval is given as a power of two: -1 means 2^-1 s, so a request at S is followed by the
// next at S + S / 2, and a call at S + S / 4 is too early.
TEST(PeerDelayPort, SendsARequestEveryIntervalOnTheMeasuredInterfaceOnly) {
    PeerDelayPort port(0, -1);
    port.set_clock_identity(OURS);
    // Without an interface to measure on there is nothing to wait for, so there is no deadline
    // either.
    EXPECT_FALSE(port.next_deadline());
    EXPECT_TRUE(port.on_time(S).outgoing.empty());
    port.measure_on(3, S);
    EXPECT_EQ(port.next_deadline(), S);
    Step step = port.on_time(S);
    ASSERT_EQ(step.outgoing.size(), 1u);
    EXPECT_EQ(step.outgoing[0].interface_index, 3);
    EXPECT_EQ(step.outgoing[0].message.size(), PTP_PDELAY_REQ_SIZE);
    EXPECT_EQ(read_ptp_header(step.outgoing[0].message)->header.message_type, PTP_PDELAY_REQ);
    EXPECT_EQ(port.next_deadline(), S + S / 2);
    EXPECT_TRUE(port.on_time(S + S / 4).outgoing.empty());
    EXPECT_EQ(port.on_time(S + S / 2).outgoing.size(), 1u);
    // Taking the interface away stops the measurement and removes the pending deadline at 2 S.
    port.measure_on(std::nullopt, 2 * S);
    EXPECT_FALSE(port.next_deadline());
}

// The corrections are in 2^-16 ns, the expected delay in plain nanoseconds.
struct Answered {
    const char* name;
    bool ack_first;
    std::int64_t resp_correction, follow_up_correction;
    double delay_ns;
};

// t1 = 10 s, t4 = t1 + 1 ms; the neighbour turns around in 998 us:
// (1'000'000 - 998'000) / 2 = 1000 ns, less half the corrections.
TEST(PeerDelayPort, MeasuresTheLinkDelayFromAllFourTimestampsAndTheCorrections) {
    // The corrections come off the 2000 ns round trip before it is halved: (2000 - 300) / 2 = 850,
    // and 1 << 15 is half a nanosecond, so (2000 - 0.5) / 2 = 999.75.
    const Answered cases[] = {
        {"no corrections", true, 0, 0, 1000},
        {"ack after the response", false, 0, 0, 1000},
        {"corrections of 200 and 100 ns", true, 200 << 16, 100 << 16, 850},
        {"half a nanosecond", true, 1 << 15, 0, 999.75},
    };
    for (const Answered& c : cases) {
        SCOPED_TRACE(c.name);
        PeerDelayPort port = started();
        Step sent = port.on_time(10 * S);
        std::uint16_t seq = read_ptp_header(sent.outgoing[0].message)->header.sequence_id;
        const std::uint64_t t1 = 10 * S, t4 = t1 + 1'000'000;
        if (c.ack_first) {
            port.on_send_time_ack({t1, PTP_PDELAY_REQ, 0, seq});
        }
        // The neighbour's clock stands near 500 s while ours is at 10 s. That does not matter,
        // since only differences within one clock enter: t4 - t1 on ours and 999'000 - 1'000 on
        // the neighbour's.
        port.on_packet(frame(with_correction(build_pdelay_resp(PEER.clock_identity, 1, seq, 0,
                                                               {500, 1'000}, US),
                                             c.resp_correction),
                             t4));
        port.on_packet(frame(with_correction(build_pdelay_resp_follow_up(
                                                 PEER.clock_identity, 1, seq, 0, {500, 999'000}, US),
                                             c.follow_up_correction),
                             t4 + 50'000, true));
        if (!c.ack_first) {
            port.on_send_time_ack({t1, PTP_PDELAY_REQ, 0, seq});
        }
        // The result is read from the on_time call a second later, yet local_ns must be t4, the
        // arrival of the response, and not the time of this call.
        Step settled = port.on_time(11 * S);
        ASSERT_TRUE(settled.measured.has_value());
        EXPECT_DOUBLE_EQ(settled.measured->delay_ns, c.delay_ns);
        EXPECT_EQ(settled.measured->local_ns, t4);
        EXPECT_EQ(settled.measured->responder, PEER);
        EXPECT_FALSE(settled.several_responders);
    }
}

// The frames are fed in the order given; measured and several are what the step at 11 s must then
// report.
struct Spoiled {
    const char* name;
    std::vector<PacketFrame> frames;
    bool ack;
    bool measured;
    bool several;
};

// Each case answers request 0 (sent at 10 s) with these frames.
TEST(PeerDelayPort, GivesNoDelayForAnIncompleteForeignOrMultiplyAnsweredRequest) {
    const std::uint64_t t4 = 10 * S + 1'000'000;
    // The neighbour's times are 1 s and, in the follow-up, 1 s + 1000 ns. A complete exchange
    // would thus give (1'000'000 - 1'000) / 2 ns, but only the presence of a result is checked.
    auto resp = [&](const PortIdentity& from, std::uint16_t seq, const PortIdentity& to) {
        return frame(build_pdelay_resp(from.clock_identity, 1, seq, 0, {1, 0}, to), t4);
    };
    auto follow_up = [&](const PortIdentity& from, std::uint16_t seq, const PortIdentity& to) {
        return frame(build_pdelay_resp_follow_up(from.clock_identity, 1, seq, 0, {1, 1000}, to),
                     t4 + 1, true);
    };
    // The first row is the working exchange, and the single-responder rows after it each upset one
    // part of it. With two responders both pairs are complete, and still no delay may come out,
    // only the flag. Our own looped response must not count as a responder.
    const Spoiled cases[] = {
        {"complete", {resp(PEER, 0, US), follow_up(PEER, 0, US)}, true, true, false},
        {"no acknowledgement", {resp(PEER, 0, US), follow_up(PEER, 0, US)}, false, false, false},
        {"no follow-up", {resp(PEER, 0, US)}, true, false, false},
        {"follow-up from another port", {resp(PEER, 0, US), follow_up(OTHER, 0, US)}, true, false, false},
        {"for another requester", {resp(PEER, 0, OTHER), follow_up(PEER, 0, OTHER)}, true, false, false},
        {"another sequence id", {resp(PEER, 1, US), follow_up(PEER, 1, US)}, true, false, false},
        {"our own response looping back", {resp(US, 0, US), follow_up(US, 0, US)}, true, false, false},
        {"two responders",
         {resp(PEER, 0, US), resp(OTHER, 0, US), follow_up(PEER, 0, US), follow_up(OTHER, 0, US)},
         true, false, true},
    };
    for (const Spoiled& c : cases) {
        SCOPED_TRACE(c.name);
        PeerDelayPort port = started();
        port.on_time(10 * S);
        // The acknowledgement supplies t1; without it even a complete pair of answers gives no
        // delay.
        if (c.ack) {
            port.on_send_time_ack({10 * S, PTP_PDELAY_REQ, 0, 0});
        }
        for (const PacketFrame& f : c.frames) {
            port.on_packet(f);
        }
        Step settled = port.on_time(11 * S);
        EXPECT_EQ(settled.measured.has_value(), c.measured);
        EXPECT_EQ(settled.several_responders, c.several);
    }
}

}  // namespace
}  // namespace mivo_ptp::peer_delay
