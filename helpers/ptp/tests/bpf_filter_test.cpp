// The kernel filter, run by the kernel on a loopback socket pair: it drops
// exactly what the relay would drop without a record, and keeps everything
// the parser refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>

#include "bpf_filter.hpp"
#include "filter_probe.hpp"
#include "ptp_datagrams.hpp"

namespace mivo_ptp_helper::testing {
namespace {

constexpr std::uint64_t OUR_ID = 0x0011'22FF'FE33'4455;
constexpr std::uint16_t RECEIVE_SIZE = SOCKET_BUFFER_SIZE;

// A DELAY_RESP of `size` bytes answering the clock `requester`.
Bytes delay_resp(std::uint64_t requester, std::size_t size = 54, std::optional<std::uint16_t> length = {}) {
    Bytes b = message(DELAY_RESP, size, length);
    for (std::size_t i = 0; i < 8; ++i) {
        b[mivo_ptp::wire::REQUESTING_PORT_IDENTITY_AT + i] = static_cast<std::uint8_t>(requester >> (56 - 8 * i));
    }
    return b;
}

FilterProbe open_probe(std::uint64_t identity = OUR_ID) {
    std::optional<FilterProbe> probe = FilterProbe::open(bpf_filter::relay_drop_program(identity, RECEIVE_SIZE));
    if (!probe) {
        ADD_FAILURE() << "no loopback socket pair with the filter";
        std::abort();
    }
    return std::move(*probe);
}

TEST(KernelFilter, KeepsEveryDatagramTheParserRefuses) {
    FilterProbe probe = open_probe();
    for (const RejectedDatagram& c : rejected_datagrams()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict_name(probe.judge(c.bytes)), std::string("kept"));
        EXPECT_FALSE(relay_drops_silently(c.bytes, OUR_ID));
    }
}

TEST(KernelFilter, DropsWhatTheRelayDropsSilentlyAndNothingElse) {
    struct Case {
        const char* name;
        Bytes bytes;
        Verdict want;
    };
    const Case cases[] = {
        {"SYNC", message(SYNC, 44), Verdict::Kept},
        {"FOLLOW_UP", message(FOLLOW_UP, 44), Verdict::Kept},
        {"ANNOUNCE", message(ANNOUNCE, 64), Verdict::Kept},
        {"type 2 with the header only", message(2, 34), Verdict::Kept},
        {"type 15 with the header only", message(15, 34), Verdict::Kept},
        {"DELAY_REQ", message(DELAY_REQ, 44), Verdict::Dropped},
        {"DELAY_REQ one byte short", message(DELAY_REQ, 43), Verdict::Kept},
        {"DELAY_REQ with transportSpecific", message(0xF1, 44), Verdict::Dropped},
        {"DELAY_REQ with upper version bits", with(message(DELAY_REQ, 44), 1, {0x12}), Verdict::Dropped},
        {"DELAY_REQ with version 1", with(message(DELAY_REQ, 44), 1, {0x01}), Verdict::Kept},
        {"DELAY_REQ with messageLength 0", message(DELAY_REQ, 44, 0), Verdict::Dropped},
        {"DELAY_REQ with messageLength one past", message(DELAY_REQ, 44, 45), Verdict::Kept},
        {"DELAY_REQ with messageLength 65535", message(DELAY_REQ, 44, 0xFFFF), Verdict::Kept},
        {"DELAY_REQ with a long suffix", message(DELAY_REQ, 1500), Verdict::Dropped},
        {"DELAY_RESP for us", delay_resp(OUR_ID), Verdict::Kept},
        {"DELAY_RESP for clock 0", delay_resp(0), Verdict::Dropped},
        {"DELAY_RESP differing in the first half", delay_resp(OUR_ID ^ (1ULL << 63)), Verdict::Dropped},
        {"DELAY_RESP differing in the last bit", delay_resp(OUR_ID ^ 1), Verdict::Dropped},
        {"DELAY_RESP for another clock, one byte short", delay_resp(0, 53), Verdict::Kept},
        {"DELAY_RESP for another clock, messageLength one past", delay_resp(0, 54, 55), Verdict::Kept},
        {"DELAY_RESP for us with a suffix", delay_resp(OUR_ID, 200), Verdict::Kept},
        // Beyond the receive buffer the relay sees only its first 8192 bytes.
        {"long DELAY_REQ, messageLength within the buffer", message(DELAY_REQ, 9000, 8192), Verdict::Dropped},
        {"long DELAY_REQ, messageLength past the buffer", message(DELAY_REQ, 9000, 8193), Verdict::Kept},
        {"long DELAY_RESP for another clock", delay_resp(7, 9000, 100), Verdict::Dropped},
        {"long DELAY_RESP, messageLength past the buffer", delay_resp(7, 9000, 9000), Verdict::Kept},
    };
    FilterProbe probe = open_probe();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict_name(probe.judge(c.bytes)), std::string(verdict_name(c.want)));
        EXPECT_EQ(relay_drops_silently(c.bytes, OUR_ID), c.want == Verdict::Dropped);
    }
}

// The messages of hybrid and peer-delay networks. The filter reads the UDP
// payload only, so a datagram sent to the helper's own address (as the
// probe's are, on the loopback) is judged as the same datagram sent to a
// group; a master marks its unicast answers with the flagField's unicastFlag,
// which changes nothing either. The peer-delay messages are forwarded whoever
// they answer, so the filter keeps them all.
TEST(KernelFilter, JudgesUnicastAndPeerDelayMessagesAsTheRelayDoes) {
    constexpr std::uint8_t UNICAST_FLAG_BYTE = wire::FLAG_UNICAST >> 8;  // flagField's first byte
    struct Case {
        const char* name;
        Bytes bytes;
        Verdict want;
    };
    const Case cases[] = {
        {"unicast DELAY_RESP for us", with(delay_resp(OUR_ID), wire::FLAG_FIELD_AT, {UNICAST_FLAG_BYTE}),
         Verdict::Kept},
        {"unicast DELAY_RESP for another clock", with(delay_resp(7), wire::FLAG_FIELD_AT, {UNICAST_FLAG_BYTE}),
         Verdict::Dropped},
        {"unicast DELAY_REQ", with(message(DELAY_REQ, 44), wire::FLAG_FIELD_AT, {UNICAST_FLAG_BYTE}),
         Verdict::Dropped},
        {"unicast SYNC", with(message(SYNC, 44), wire::FLAG_FIELD_AT, {UNICAST_FLAG_BYTE | 0x02}), Verdict::Kept},
        {"all flag bits on a DELAY_RESP for us", with(delay_resp(OUR_ID), wire::FLAG_FIELD_AT, {0xFF, 0xFF}),
         Verdict::Kept},
        {"PDELAY_REQ", message(wire::PDELAY_REQ, 54), Verdict::Kept},
        {"PDELAY_RESP for another clock", with(message(wire::PDELAY_RESP, 54), 44, {0, 0, 0, 0, 0, 0, 0, 7}),
         Verdict::Kept},
        {"PDELAY_RESP_FOLLOW_UP for us", with(message(wire::PDELAY_RESP_FOLLOW_UP, 54), 44,
                                              {0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55}),
         Verdict::Kept},
    };
    FilterProbe probe = open_probe();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict_name(probe.judge(c.bytes)), std::string(verdict_name(c.want)));
        EXPECT_EQ(relay_drops_silently(c.bytes, OUR_ID), c.want == Verdict::Dropped);
    }
}

TEST(KernelFilter, ComparesTheWholeIdentityItWasBuiltWith) {
    for (std::uint64_t id : std::initializer_list<std::uint64_t>{0, ~0ULL, 0x8000'0000'0000'0001ULL, OUR_ID}) {
        SCOPED_TRACE(id);
        FilterProbe probe = open_probe(id);
        EXPECT_EQ(verdict_name(probe.judge(delay_resp(id))), std::string("kept"));
        EXPECT_EQ(verdict_name(probe.judge(delay_resp(id + 1))), std::string("dropped"));
        EXPECT_EQ(verdict_name(probe.judge(delay_resp(id ^ (1ULL << 32)))), std::string("dropped"));
    }
}

// Random mutations of the datagrams above, where the checks sit: the kernel
// and the relay agree on every one.
TEST(KernelFilter, AgreesWithTheRelayOnMutatedDatagrams) {
    const Bytes seeds[] = {message(DELAY_REQ, 44), delay_resp(OUR_ID), delay_resp(0), message(SYNC, 44)};
    std::mt19937 rng(1588);
    FilterProbe probe = open_probe();
    for (int round = 0; round < 2000; ++round) {
        Bytes b = seeds[rng() % 4];
        b.resize(b.size() - 12 + rng() % 24);
        for (int k = 0; k < 3; ++k) {
            std::size_t at = rng() % 8 < 6 ? rng() % 4 : rng() % b.size();
            if (at < b.size()) {
                b[at] = static_cast<std::uint8_t>(rng());
            }
        }
        bool want = relay_drops_silently(b, OUR_ID);
        ASSERT_EQ(verdict_name(probe.judge(b)), std::string(want ? "dropped" : "kept")) << "round " << round;
    }
}

}  // namespace
}  // namespace mivo_ptp_helper::testing
