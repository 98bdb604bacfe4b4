// What each call of the slave clock says it did, as the driver carries it
// out and the monitor shows it: a master heard and chosen, the DELAY_REQ
// that answers a SYNC, the exchange its DELAY_RESP completes, the master
// lost at its announce timeout with no message to tell; and a message read
// once for every unit.
#include <gtest/gtest.h>

#include <vector>

#include "model/slave_clock.hpp"
#include "mivo_ptp/wire.hpp"

namespace mivo_ptp {
namespace {

constexpr std::uint64_t S = 1'000'000'000;
const ClockIdentity SLAVE = {0, 0, 0, 0xff, 0xfe, 0, 0, 1};
const ClockIdentity MASTER = {0, 0, 0, 0xff, 0xfe, 0, 0, 2};
const PortIdentity MASTER_PORT{MASTER, 1};

PacketFrame packet(std::vector<std::uint8_t> message, std::uint64_t at, bool general) {
    return PacketFrame{general, 0, at, std::move(message)};
}

std::vector<std::uint8_t> announce(std::uint16_t seq) {
    AnnounceFields f;
    f.grandmaster_identity = MASTER;
    std::vector<std::uint8_t> a = build_announce(MASTER, 1, seq, 0, f);
    a[wire::LOG_MESSAGE_INTERVAL_AT] = 0;  // 1 s: lost 3 s after the last
    return a;
}

TEST(ClockStep, EachCallSaysWhatTheClockDecidedAndMeasured) {
    SlaveClock clock(SlaveOptions{}, [](std::uint64_t) { return 0; });  // requests at once
    clock.on_helper_started(SLAVE, 0);

    ClockStep first = clock.on_packet(packet(announce(0), 1 * S, true), 1 * S);
    ASSERT_TRUE(first.heard);
    EXPECT_EQ(first.heard->port_identity, MASTER_PORT);
    EXPECT_EQ(first.heard_change, masters::Change::New);
    EXPECT_FALSE(first.master_chosen);  // one ANNOUNCE does not qualify it

    ClockStep second = clock.on_packet(packet(announce(1), 2 * S, true), 2 * S);
    ASSERT_TRUE(second.master_chosen);
    EXPECT_EQ(second.master_chosen->port_identity, MASTER_PORT);
    ASSERT_FALSE(second.events.empty());
    EXPECT_EQ(second.events.front().kind, ClockEvent::Kind::master_changed);
    EXPECT_EQ(clock.master(), second.master_chosen);
    EXPECT_EQ(clock.masters().all().size(), 1u);

    std::vector<std::uint8_t> sync = build_sync(MASTER, 1, 7, 0, {100, 0});
    sync[wire::FLAG_FIELD_AT] = 0;  // one-step
    ClockStep answered = clock.on_packet(packet(sync, 2 * S + 1'000, false), 2 * S + 1'000);
    ASSERT_EQ(answered.outgoing.size(), 1u);
    const OutgoingMessage& request = answered.outgoing[0];
    EXPECT_EQ(read_ptp_header(request.message)->header.message_type, PTP_DELAY_REQ);
    EXPECT_FALSE(answered.exchange);

    ClockStep acked = clock.on_send_time_ack({2 * S + 2'000, PTP_DELAY_REQ, 0, request.sequence_id},
                                             2 * S + 2'000);
    EXPECT_FALSE(acked.exchange);  // its DELAY_RESP is still to come
    ClockStep done = clock.on_packet(
        packet(build_delay_resp(MASTER, 1, request.sequence_id, 0, {100, 3'000}, {SLAVE, 1}),
               2 * S + 3'000, true),
        2 * S + 3'000);
    ASSERT_TRUE(done.exchange);
    EXPECT_EQ(done.exchange->sequence_id, request.sequence_id);
    EXPECT_EQ(done.exchange->sync_sequence_id, 7);
    EXPECT_EQ(done.exchange->exchange.t2, 2 * S + 1'000);
    EXPECT_EQ(done.exchange->exchange.t3, 2 * S + 2'000);
    EXPECT_TRUE(done.outgoing.empty());

    // No message comes after the ANNOUNCE at 2 s: the time alone loses it.
    EXPECT_EQ(clock.next_deadline(), 5 * S + 1);
    ClockStep lost = clock.on_time(5 * S + 1);
    EXPECT_TRUE(lost.master_lost);
    EXPECT_FALSE(lost.master_chosen);
    EXPECT_FALSE(clock.master());
}

// What a step would send while no helper runs is dropped, not kept for
// the next helper.
TEST(ClockStep, NothingGoesOutWhileTheHelperIsDown) {
    SlaveClock clock(SlaveOptions{}, [](std::uint64_t) { return 0; });
    clock.on_helper_started(SLAVE, 0);
    clock.on_packet(packet(announce(0), 1 * S, true), 1 * S);
    clock.on_packet(packet(announce(1), 2 * S, true), 2 * S);
    auto sync = [](std::uint16_t seq) {
        std::vector<std::uint8_t> m = build_sync(MASTER, 1, seq, 0, {100, 0});
        m[wire::FLAG_FIELD_AT] = 0;  // one-step
        return m;
    };
    EXPECT_EQ(clock.on_packet(packet(sync(8), 2 * S + 10, false), 2 * S + 10).outgoing.size(), 1u);
    EXPECT_TRUE(clock.on_helper_stopped(2 * S + 20).outgoing.empty());
    EXPECT_TRUE(clock.on_packet(packet(sync(9), 3 * S, false), 3 * S).outgoing.empty());
    EXPECT_TRUE(clock.on_time(3 * S + 10).outgoing.empty());
    clock.on_helper_started(SLAVE, 3 * S + 20);
    EXPECT_EQ(clock.on_packet(packet(sync(10), 4 * S, false), 4 * S).outgoing.size(), 1u);
}

// The e2e fields and the peer delay fields of a message are read apart: the
// monitor's lines show the former for the e2e types only.
TEST(ReceivedMessage, ReadsTheBodyFieldsOfItsTypeOnly) {
    const PortIdentity requester{SLAVE, 1};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> message;
        bool timestamp, requester, peer_delay_response;
    };
    std::vector<std::uint8_t> short_resp = build_pdelay_resp(MASTER, 1, 1, 0, {5, 6}, requester);
    short_resp.resize(wire::REQUESTING_PORT_IDENTITY_AT + 4);
    const Case cases[] = {
        {"DELAY_RESP", build_delay_resp(MASTER, 1, 1, 0, {5, 6}, requester), true, true, false},
        {"PDELAY_RESP", build_pdelay_resp(MASTER, 1, 1, 0, {5, 6}, requester), false, false, true},
        {"PDELAY_RESP_FOLLOW_UP", build_pdelay_resp_follow_up(MASTER, 1, 1, 0, {5, 6}, requester), false,
         false, true},
        {"PDELAY_RESP without the whole requester", short_resp, false, false, false},
        {"PDELAY_REQ", build_pdelay_req(MASTER, 1, 1, 0, {5, 6}), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<message::ReceivedMessage> m = message::read_message(packet(c.message, S, false));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->timestamp.has_value(), c.timestamp);
        EXPECT_EQ(m->requesting_port_identity.has_value(), c.requester);
        ASSERT_EQ(m->peer_delay_response.has_value(), c.peer_delay_response);
        if (c.peer_delay_response) {
            EXPECT_EQ(m->peer_delay_response->timestamp, (PtpTimestamp{5, 6}));
            EXPECT_EQ(m->peer_delay_response->requesting_port_identity, requester);
        }
    }
}

}  // namespace
}  // namespace mivo_ptp
