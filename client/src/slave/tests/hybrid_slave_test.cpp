// The slave in hybrid mode, driven by injected frames: the DELAY_REQ's
// destination and unicastFlag, the fallback to the group, the return to
// unicast with a new master, and a DELAY_RESP that gives no interval.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "slave/message.hpp"
#include "mivo_ptp/ptp.hpp"
#include "slave/slave_port.hpp"
#include "mivo_ptp/wire.hpp"

namespace mivo_ptp::slave {
namespace {

const ClockIdentity HELPER = clock_identity_from_u64(0x02AABBFFFECCDDEE);
const ClockIdentity MASTER = clock_identity_from_u64(0x001122FFFE334455);
const ClockIdentity BETTER = clock_identity_from_u64(0x0A0B0CFFFE0D0E0F);
constexpr std::uint8_t DOMAIN = 127;
constexpr Ipv4Address MASTER_IP{10, 0, 0, 1};
constexpr Ipv4Address BETTER_IP{10, 0, 0, 2};
constexpr std::uint64_t SECOND = 1'000'000'000;
constexpr std::int8_t NO_INTERVAL = 0x7F;

// Passes the bytes through the real parser, with `at` as the receive time. Without `from` the
// frame has no sender, as when the helper reports none. The result is dereferenced unchecked, so
// the bytes must form a message that read_message() accepts.
message::ReceivedMessage received(std::vector<std::uint8_t> bytes, std::uint64_t at,
                                  std::optional<Ipv4Address> from) {
    PacketFrame frame{false, 0, at, std::move(bytes)};
    if (from) {
        frame.sender = PacketSender{*from, false};
    }
    return *message::read_message(frame);
}

// The sending clock names itself as grandmaster, so priority_1 decides between two masters here,
// the lower value winning.
message::ReceivedMessage announce(const ClockIdentity& from, std::uint64_t at,
                                  std::uint8_t priority_1 = 128) {
    AnnounceFields fields;
    fields.grandmaster_identity = from;
    fields.grandmaster_priority_1 = priority_1;
    return received(build_announce(from, 1, 0, DOMAIN, fields), at, std::nullopt);
}

message::ReceivedMessage sync(std::uint16_t seq, std::uint64_t at,
                              std::optional<Ipv4Address> from = MASTER_IP,
                              const ClockIdentity& master = MASTER) {
    std::vector<std::uint8_t> bytes = build_sync(master, 1, seq, DOMAIN, {5, 0});
    // With the two-step flag clear the SYNC carries its own timestamp and no FOLLOW_UP is awaited,
    // so on_message() can return the request straight away.
    bytes[wire::FLAG_FIELD_AT] = 0;  // one-step
    return received(bytes, at, from);
}

message::ReceivedMessage delay_resp(std::uint16_t seq, std::uint64_t at, std::int8_t log_interval,
                                    const ClockIdentity& master = MASTER) {
    // The requesting port must be the slave's own identity, HELPER port 1, as the answer is
    // addressed by it.
    std::vector<std::uint8_t> bytes =
        build_delay_resp(master, 1, seq, DOMAIN, {5, 100}, PortIdentity{HELPER, 1});
    // The last header byte is logMessageInterval, a signed power of two in seconds; the cast keeps
    // the bit pattern, so -2 is stored as 0xFE.
    bytes[wire::PTP_HEADER_SIZE - 1] = static_cast<std::uint8_t>(log_interval);
    return received(bytes, at, MASTER_IP);
}

// Returns a slave that already follows MASTER: the identity is set first, then two ANNOUNCEs are
// fed in, since one alone does not qualify a master. The injected function returns 0 for any
// argument, which keeps runs repeatable.
SlavePort slave_in(bool hybrid) {
    SlavePort slave(DOMAIN, [](std::uint64_t) { return std::uint64_t{0}; });
    slave.set_hybrid(hybrid);
    slave.set_clock_identity(HELPER);
    slave.on_message(announce(MASTER, 1));
    slave.on_message(announce(MASTER, 2));
    return slave;
}

bool unicast_flag(const OutgoingMessage& request) {
    // FLAG_UNICAST is a 16-bit mask whose high byte belongs to the first flag octet, hence the
    // shift by 8.
    return (request.message[wire::FLAG_FIELD_AT] & (wire::FLAG_UNICAST >> 8)) != 0;
}

TEST(HybridSlave, SendsDelayReqsToTheMastersAddressWithTheUnicastFlag) {
    struct Case {
        const char* name;
        bool hybrid;
        std::optional<Ipv4Address> sync_from;
        std::optional<Ipv4Address> want;
    };
    // The last column serves twice: it is the expected destination, and having a value there means
    // the unicast flag must be set as well. No value stands for the multicast group.
    const Case cases[] = {
        {"hybrid, sender known", true, MASTER_IP, MASTER_IP},
        {"hybrid, helper without --unicast", true, std::nullopt, std::nullopt},
        {"end-to-end", false, MASTER_IP, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlavePort slave = slave_in(c.hybrid);
        std::optional<OutgoingMessage> request = slave.on_message(sync(0, SECOND, c.sync_from)).request;
        ASSERT_TRUE(request);
        EXPECT_EQ(request->destination, c.want);
        EXPECT_EQ(unicast_flag(*request), c.want.has_value());
    }
}

// One request per second (the DELAY_RESP says 2^0 s); the master stops
// answering after the first.
TEST(HybridSlave, FallsBackToTheGroupAndReturnsToUnicastWithANewMaster) {
    SlavePort slave = slave_in(true);
    ASSERT_TRUE(slave.on_message(sync(0, SECOND)).request->destination);
    slave.on_message(delay_resp(0, SECOND + 1000, 0));
    std::vector<bool> unicast;
    for (std::uint16_t i = 1; i <= 6; ++i) {
        std::uint64_t t = (i + 1) * SECOND;
        // Keeps the master heard just before each SYNC, so that only its DELAY_RESPs are missing
        // and it does not lapse as a master.
        slave.on_message(announce(MASTER, t - 1));
        std::optional<OutgoingMessage> request = slave.on_message(sync(i, t)).request;
        ASSERT_TRUE(request) << i;
        unicast.push_back(request->destination.has_value());
    }
    // The requests at 2, 3 and 4 s go unanswered. When the one at 5 s is routed, all three are
    // past their 1 s interval, so it and the later ones go to the group.
    EXPECT_EQ(unicast, (std::vector<bool>{true, true, true, false, false, false}));
    EXPECT_TRUE(slave.route().fell_back());

    // A better master takes over: unicast again, to its address.
    slave.on_message(announce(BETTER, 8 * SECOND, 1));
    // The second ANNOUNCE qualifies BETTER, whose priority 1 beats the 128 of MASTER; the change
    // of master is what ends the fallback.
    ASSERT_TRUE(slave.on_message(announce(BETTER, 8 * SECOND + 1, 1)).master_chosen);
    std::optional<OutgoingMessage> request =
        slave.on_message(sync(0, 8 * SECOND + 2, BETTER_IP, BETTER)).request;
    ASSERT_TRUE(request);
    EXPECT_EQ(request->destination, BETTER_IP);
}

TEST(HybridSlave, ARefusedSendCountsAsAMissAndMeasuresNothing) {
    SlavePort slave = slave_in(true);
    // A refusal counts at once, without waiting for the interval to pass, so all three requests
    // still go unicast and the third refusal uses up the allowance.
    for (std::uint16_t i = 0; i < 3; ++i) {
        std::optional<OutgoingMessage> request = slave.on_message(sync(i, (i + 1) * SECOND)).request;
        ASSERT_TRUE(request && request->destination) << i;
        // The refusal arrives as a send time ack with REFUSED_SEND_TIME in place of a time; the
        // sequence id ties it to the request just made.
        SendTimeAckFrame refused{REFUSED_SEND_TIME, PTP_DELAY_REQ, DOMAIN, request->sequence_id};
        EXPECT_FALSE(slave.on_send_time_ack(refused));
        // The exchange is off: a DELAY_RESP for it completes nothing.
        EXPECT_FALSE(slave.on_message(delay_resp(request->sequence_id, (i + 1) * SECOND + 5, 0))
                         .measurement);
    }
    // The fourth request is still made, but to the group.
    std::optional<OutgoingMessage> after = slave.on_message(sync(3, 4 * SECOND)).request;
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->destination);
}

// logMessageInterval 0x7F: the master gives no interval; the one set (or
// the one known before) holds, in either mode.
TEST(HybridSlave, ADelayRespWithoutAnIntervalKeepsTheConfiguredOne) {
    for (bool hybrid : {false, true}) {
        SCOPED_TRACE(hybrid ? "hybrid" : "end-to-end");
        SlavePort slave = slave_in(hybrid);
        ASSERT_TRUE(slave.on_message(sync(0, SECOND)).request);
        slave.on_message(delay_resp(0, SECOND + 1, NO_INTERVAL));
        // Nothing was configured and the master named nothing, so the interval stays unknown
        // rather than becoming 127.
        EXPECT_EQ(slave.delay_req_interval(), std::nullopt);
        slave.set_delay_req_interval(-3);
        ASSERT_TRUE(slave.on_message(sync(1, 2 * SECOND)).request);
        slave.on_message(delay_resp(1, 2 * SECOND + 1, NO_INTERVAL));
        EXPECT_EQ(slave.delay_req_interval(), -3);
        // Against a known master interval, 0x7F leaves it as it was.
        SlavePort known = slave_in(hybrid);
        ASSERT_TRUE(known.on_message(sync(0, SECOND)).request);
        // Here the master does name an interval, 2^-2 = 0.25 s, so the next SYNC a second later is
        // well past it and brings another request.
        known.on_message(delay_resp(0, SECOND + 1, -2));
        ASSERT_TRUE(known.on_message(sync(1, 2 * SECOND)).request);
        known.on_message(delay_resp(1, 2 * SECOND + 1, NO_INTERVAL));
        EXPECT_EQ(known.delay_req_interval(), -2);
    }
}

}  // namespace
}  // namespace mivo_ptp::slave
