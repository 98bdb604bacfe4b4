// The slave clock in p2p mode against a master that is also the neighbour
// answering our PDELAY_REQs, over a link of a known, fixed delay: the
// offset comes out as the master's (the SYNC's corrections and the peer
// delay both counted), no DELAY_REQ goes out, and a neighbour's request is
// answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "slave/masters.hpp"
#include "model/slave_clock.hpp"

namespace mivo_ptp {
namespace {

constexpr std::uint64_t S = 1'000'000'000;
constexpr std::uint64_t MS = 1'000'000;
const ClockIdentity SLAVE = {0, 0, 0, 0xff, 0xfe, 0, 0, 1};
const ClockIdentity MASTER = {0, 0, 0, 0xff, 0xfe, 0, 0, 2};
/// The master's time is local monotonic time plus this.
constexpr std::int64_t OFFSET_NS = 1'700'000'000'123'456'789;

PtpTimestamp master_time(std::uint64_t local) {
    auto t = static_cast<std::uint64_t>(static_cast<std::int64_t>(local) + OFFSET_NS);
    return {t / S, static_cast<std::uint32_t>(t % S)};
}

std::vector<std::uint8_t> with_correction(std::vector<std::uint8_t> m, std::int64_t correction) {
    PtpHeaderView view = *read_ptp_header(m);
    view.header.correction_field = correction;
    return build_message(view.header, view.body);
}

const ClockIdentity BYSTANDER = {0, 0, 0, 0xff, 0xfe, 0, 0, 3};

struct Link {
    std::uint64_t delay_ns;
    /// What transparent clocks between would add to each SYNC.
    std::int64_t sync_correction_ns;
    /// A second port on the segment answers every PDELAY_REQ too.
    bool shared = false;
};

/// Runs 20 s: ANNOUNCE 1/s, one-step SYNC 8/s, and every PDELAY_REQ the
/// clock sends answered by the master after a 100 us turnaround.
struct LinkRun {
    SlaveClock clock;
    std::vector<OutgoingMessage> sent;

    std::vector<ClockEvent> events;

    explicit LinkRun(const Link& link, DelayMechanism mechanism = DelayMechanism::p2p)
        : clock(options(mechanism), SlaveClock::uniform_draw(1)) {
        clock.on_helper_started(SLAVE, 0);
        std::uint16_t seq = 0;
        for (std::uint64_t t = S; t < 21 * S; t += S / 8, ++seq) {
            if (seq % 8 == 0) {
                AnnounceFields f;
                f.grandmaster_identity = MASTER;
                deliver(build_announce(MASTER, 1, seq, 0, f), t + link.delay_ns, true);
            }
            std::int64_t correction = link.sync_correction_ns << 16;
            std::uint64_t at = t + link.delay_ns + static_cast<std::uint64_t>(link.sync_correction_ns);
            auto sync = build_sync(MASTER, 1, seq, 0, master_time(t));
            sync[wire::FLAG_FIELD_AT] = 0;  // one-step
            deliver(with_correction(sync, correction), at, false);
            clock.on_time(at);
            answer(link, at);
            std::ranges::move(clock.take_events(), std::back_inserter(events));
        }
    }

    static SlaveOptions options(DelayMechanism mechanism) {
        SlaveOptions o;
        o.delay_mechanism = mechanism;
        o.delay_req_log_interval = 0;
        return o;
    }

    void deliver(std::vector<std::uint8_t> m, std::uint64_t at, bool general) {
        clock.on_packet(PacketFrame{general, 0, at, std::move(m)}, at);
    }

    void answer(const Link& link, std::uint64_t now) {
        for (OutgoingMessage& out : clock.take_outgoing()) {
            PtpHeader h = read_ptp_header(out.message)->header;
            clock.on_send_time_ack({now, h.message_type, 0, h.sequence_id}, now);
            if (h.message_type == PTP_PDELAY_REQ) {
                std::uint64_t t2 = now + link.delay_ns, t3 = t2 + 100'000;
                std::uint64_t t4 = t3 + link.delay_ns;
                PortIdentity us{SLAVE, 1};
                deliver(build_pdelay_resp(MASTER, 1, h.sequence_id, 0, master_time(t2), us), t4,
                        false);
                deliver(build_pdelay_resp_follow_up(MASTER, 1, h.sequence_id, 0, master_time(t3), us),
                        t4 + 10'000, true);
                if (link.shared) {
                    deliver(build_pdelay_resp(BYSTANDER, 1, h.sequence_id, 0, {}, us), t4 + 20'000,
                            false);
                }
            }
            sent.push_back(std::move(out));
        }
    }

    std::size_t count(std::uint8_t type) const {
        return static_cast<std::size_t>(std::ranges::count_if(sent, [&](const OutgoingMessage& o) {
            return read_ptp_header(o.message)->header.message_type == type;
        }));
    }
};

TEST(SlaveClockP2p, TakesTheOffsetFromTheSyncsCorrectionsAndThePeerDelay) {
    const Link cases[] = {{0, 0}, {50'000, 0}, {50'000, 3'000}, {1 * MS, 20'000}};
    for (const Link& link : cases) {
        SCOPED_TRACE(testing::Message() << "delay " << link.delay_ns << " ns, correction "
                                        << link.sync_correction_ns << " ns");
        LinkRun run(link);
        const ClockSnapshot& s = run.clock.snapshot();
        EXPECT_EQ(s.state, ClockState::locked);
        std::optional<std::int64_t> offset = s.offset_ns(20 * S);
        ASSERT_TRUE(offset.has_value());
        EXPECT_NEAR(static_cast<double>(*offset - OFFSET_NS), 0.0, 2.0);
        EXPECT_EQ(run.count(PTP_DELAY_REQ), 0u);
        // One a second from the master's choice on.
        EXPECT_GE(run.count(PTP_PDELAY_REQ), 18u);
        EXPECT_LE(run.count(PTP_PDELAY_REQ), 20u);
    }
}

// The same run in e2e mode finds no DELAY_RESP: no lock, and no PDELAY_REQ.
TEST(SlaveClockP2p, EndToEndModeSendsNoPeerDelayRequests) {
    LinkRun run({50'000, 0}, DelayMechanism::e2e);
    EXPECT_EQ(run.count(PTP_PDELAY_REQ), 0u);
    EXPECT_GT(run.count(PTP_DELAY_REQ), 0u);
    EXPECT_NE(run.clock.snapshot().state, ClockState::locked);
}

// No delay from a segment where two ports answer: no lock, and one fault
// reported for the whole spell.
TEST(SlaveClockP2p, ReportsSeveralRespondersOnceAndTakesNoDelayFromThem) {
    LinkRun run({50'000, 0, true});
    EXPECT_FALSE(run.clock.path_delay_ns().has_value());
    EXPECT_NE(run.clock.snapshot().state, ClockState::locked);
    std::size_t faults = static_cast<std::size_t>(std::ranges::count_if(
        run.events, [](const ClockEvent& e) { return e.kind == ClockEvent::Kind::peer_delay_fault; }));
    EXPECT_EQ(faults, 1u);
    LinkRun clean({50'000, 0});
    EXPECT_TRUE(std::ranges::none_of(
        clean.events, [](const ClockEvent& e) { return e.kind == ClockEvent::Kind::peer_delay_fault; }));
}

TEST(SlaveClockP2p, AnswersANeighboursRequest) {
    SlaveClock clock(LinkRun::options(DelayMechanism::p2p));
    clock.on_helper_started(SLAVE, 0);
    clock.on_packet(PacketFrame{false, 0, 5 * S, build_pdelay_req(MASTER, 1, 9, 0, {})}, 5 * S);
    std::vector<OutgoingMessage> out = clock.take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(read_ptp_header(out[0].message)->header.message_type, PTP_PDELAY_RESP);
    clock.on_send_time_ack({5 * S + 7, PTP_PDELAY_RESP, 0, 9}, 5 * S + 7);
    out = clock.take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(read_ptp_header(out[0].message)->header.message_type, PTP_PDELAY_RESP_FOLLOW_UP);
    EXPECT_TRUE(out[0].general);
}

}  // namespace
}  // namespace mivo_ptp
