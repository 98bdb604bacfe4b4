/*
 * Checks the PTP message builders byte by byte, the readers that take fields back out, and the
 * text forms of identities and message types. Expected bytes are mostly literal hex, so builder
 * and reader cannot hide a shared mistake from these tests. Other tests pass built messages to the
 * readers, or alter bytes in them first, to cover round trips, short input and values that are
 * reported without being checked.
 */
#include <gtest/gtest.h>

#include "mivo_ptp/ptp.hpp"
#include "wire/tests/test_bytes.hpp"

namespace mivo_ptp {
namespace {

using testing::hex;
using testing::to_hex;

// The eight bytes all differ, so swapped or shifted ones show up in the comparisons.
const ClockIdentity ID = {0x00, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};

TEST(BuildDelayReq, ProducesTheExactWireBytes) {
    std::vector<std::uint8_t> message =
        build_delay_req(ID, 1, 0x1234, 0x2A, {0x010203040506, 0x0708090A});
    // The first string ends with the correction field and four reserved bytes, the second holds
    // identity, port, sequence id, control and log interval, the third the timestamp. The length
    // 0x2C is 34 + 10 = 44.
    EXPECT_EQ(to_hex(message), to_hex(hex("01 02 002C 2A 00 0000 0000000000000000 00000000"
                                          "0011 22ff fe33 4455 0001 1234 01 7F"
                                          "010203040506 0708090A")));
}

// What differs between the message types; the fields they share are checked with the same literals
// for all of them.
struct BuilderCase {
    const char* name;
    std::vector<std::uint8_t> message;
    std::size_t size;
    std::uint8_t type;
    std::uint8_t control;
    std::uint8_t log_interval;
    std::uint16_t flags;
};

TEST(PtpBuilders, WriteHeaderFieldsAtTheirOffsets) {
    const PtpTimestamp ts{5, 6};
    const PortIdentity requester{{9, 8, 7, 6, 5, 4, 3, 2}, 3};
    // Sizes are the 34-byte header plus the body: 10 bytes for a timestamp, 10 more for the peer
    // and response types, 30 for Announce. The flag 0x0200 is expected on Sync and Pdelay_Resp,
    // the two types that have a follow-up message.
    const BuilderCase cases[] = {
        {"Sync", build_sync(ID, 2, 0xBEEF, 4, ts), 44, 0x0, 0, 0x00, 0x0200},
        {"Follow_Up", build_follow_up(ID, 2, 0xBEEF, 4, ts), 44, 0x8, 2, 0x00, 0},
        {"Delay_Req", build_delay_req(ID, 2, 0xBEEF, 4, ts), 44, 0x1, 1, 0x7F, 0},
        {"Delay_Resp", build_delay_resp(ID, 2, 0xBEEF, 4, ts, requester), 54, 0x9, 3, 0x00, 0},
        {"Announce", build_announce(ID, 2, 0xBEEF, 4, {}), 64, 0xB, 5, 0x01, 0},
        {"Pdelay_Req", build_pdelay_req(ID, 2, 0xBEEF, 4, ts), 54, 0x2, 5, 0x7F, 0},
        {"Pdelay_Resp", build_pdelay_resp(ID, 2, 0xBEEF, 4, ts, requester), 54, 0x3, 5, 0x7F,
         0x0200},
        {"Pdelay_Resp_Follow_Up", build_pdelay_resp_follow_up(ID, 2, 0xBEEF, 4, ts, requester),
         54, 0xA, 5, 0x7F, 0},
    };
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t>& m = c.message;
        ASSERT_EQ(m.size(), c.size);
        EXPECT_EQ(m[0], c.type);
        EXPECT_EQ(m[1], 0x02);
        // The length field has to count the header too, so it equals the full vector size.
        EXPECT_EQ((m[2] << 8) | m[3], static_cast<int>(c.size));
        EXPECT_EQ(m[4], 4);
        EXPECT_EQ((m[6] << 8) | m[7], c.flags);
        // Bytes 8 to 19 are the correction field and the four reserved bytes after it.
        EXPECT_EQ(to_hex(std::span(m).subspan(8, 12)), "000000000000000000000000");
        // The identity takes eight bytes from offset 20, and port 2 follows as 0002.
        EXPECT_EQ(to_hex(std::span(m).subspan(20, 10)), "001122fffe3344550002");
        EXPECT_EQ((m[30] << 8) | m[31], 0xBEEF);
        EXPECT_EQ(m[32], c.control);
        EXPECT_EQ(m[33], c.log_interval);
        // Announce is left out because it was built from default fields, not from the timestamp
        // {5, 6}.
        if (c.type != 0xB) {
            EXPECT_EQ(to_hex(std::span(m).subspan(34, 10)), "00000000000500000006");
        }
    }
}

TEST(BuildDelayResp, PutsTheRequestingPortIdentityAtOffset44) {
    std::vector<std::uint8_t> m =
        build_delay_resp(ID, 1, 7, 0, {1, 2}, {{1, 2, 3, 4, 5, 6, 7, 8}, 0x0102});
    // 44 is the 34-byte header plus the 10-byte timestamp. The requester differs from the sender's
    // ID, so writing the wrong identity would be noticed.
    EXPECT_EQ(to_hex(std::span(m).subspan(44)), "01020304050607080102");
    EXPECT_EQ(read_requesting_port_identity(m), (PortIdentity{{1, 2, 3, 4, 5, 6, 7, 8}, 0x0102}));
}

// 1588-2008 clause 11.4: a timestamp at 34, then ten reserved bytes (the
// request) or the requesting port identity (the responses).
TEST(BuildPeerDelay, WritesTheTimestampAndThePortIdentityAfterIt) {
    const PortIdentity requester{{1, 2, 3, 4, 5, 6, 7, 8}, 0x0102};
    // The paired literals join into one string of 20 bytes: the timestamp {10, 11}, then the ten
    // bytes after it.
    const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
        {"00000000000a0000000b" "00000000000000000000",
         build_pdelay_req(ID, 1, 7, 0, {10, 11})},
        {"00000000000a0000000b" "01020304050607080102",
         build_pdelay_resp(ID, 1, 7, 0, {10, 11}, requester)},
        {"00000000000a0000000b" "01020304050607080102",
         build_pdelay_resp_follow_up(ID, 1, 7, 0, {10, 11}, requester)},
    };
    for (const auto& [body, m] : cases) {
        // Without the cast the type byte would be printed as a character.
        SCOPED_TRACE(static_cast<int>(m[0]));
        EXPECT_EQ(to_hex(std::span(m).subspan(34)), body);
        EXPECT_EQ(read_timestamp(m), (PtpTimestamp{10, 11}));
    }
    EXPECT_EQ(read_requesting_port_identity(build_pdelay_resp(ID, 1, 7, 0, {}, requester)),
              requester);
}

TEST(BuildAnnounce, PutsEachBodyFieldAtItsOffset) {
    // Each field gets bytes of its own, so two exchanged fields cannot cancel out. The offset -2
    // has to appear as fffe.
    AnnounceFields fields;
    fields.origin_timestamp = {0x0000AABBCCDD, 0x11223344};
    fields.current_utc_offset = -2;
    fields.grandmaster_priority_1 = 0x81;
    fields.clock_class = 0x82;
    fields.clock_accuracy = 0x83;
    fields.offset_scaled_log_variance = 0x8485;
    fields.grandmaster_priority_2 = 0x86;
    fields.grandmaster_identity = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    fields.steps_removed = 0x8788;
    fields.time_source = 0x89;
    std::vector<std::uint8_t> m = build_announce(ID, 1, 1, 0, fields);
    // The lone 00 after fffe belongs to no field; it is a reserved byte that the builder has to
    // put in, or everything behind it would shift by one. The body is 30 bytes in all.
    EXPECT_EQ(to_hex(std::span(m).subspan(34)),
              "0000aabbccdd11223344" "fffe" "00" "81" "82" "83" "8485" "86"
              "a1a2a3a4a5a6a7a8" "8788" "89");
}

TEST(EncodeTimestamp, WritesFortyEightBitSecondsThenNanoseconds) {
    // 65538 seconds needs more than the low two bytes, so its high part is 00000001 and its low
    // part 0002. The second case is the largest 48-bit value with the last nanosecond before a
    // full second.
    const std::pair<PtpTimestamp, std::string> cases[] = {
        {{(1ull << 16) + 2, 5}, "00000001000200000005"},
        {{0xFFFFFFFFFFFF, 999999999}, "ffffffffffff3b9ac9ff"},
        {{0, 0}, "00000000000000000000"},
    };
    for (const auto& [ts, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(to_hex(encode_timestamp(ts)), want);
    }
}

TEST(ReadPtpHeader, ReadsBackEveryFieldOfAWrittenHeader) {
    // The fields that make_header takes no argument for are set afterwards, with negative numbers
    // where the type is signed, so that sign handling is tested both ways.
    PtpHeader header = make_header(PTP_ANNOUNCE, {ID, 0xFFFE}, 0x8001, 127);
    header.transport_specific = 1;
    header.flag_field = 0xA55A;
    header.correction_field = -2;
    header.log_message_interval = -3;
    std::vector<std::uint8_t> body = {1, 2, 3};
    std::vector<std::uint8_t> m = build_message(header, body);
    // transport_specific 1 shares this byte with the Announce type 0xB.
    EXPECT_EQ(m[0], 0x1B);
    EXPECT_EQ(to_hex(std::span(m).subspan(8, 8)), "fffffffffffffffe");
    EXPECT_EQ(m[33], 0xFD);
    std::optional<PtpHeaderView> view = read_ptp_header(m);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->header, header);
    EXPECT_EQ(std::vector<std::uint8_t>(view->body.begin(), view->body.end()), body);
}

TEST(ReadPtpHeader, ReportsTheVersionNibbleAndMessageLengthUnchecked) {
    std::vector<std::uint8_t> m = build_sync(ID, 1, 1, 0, {});
    // The upper nibble 1 has to be dropped, leaving version 3. With 0xFF as its high byte the
    // length reads 0xFF2C, or 65324, in a message of 44 bytes, and the reader still returns it.
    m[1] = 0x13;
    m[2] = 0xFF;
    std::optional<PtpHeaderView> view = read_ptp_header(m);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->header.version, 3);
    EXPECT_EQ(view->header.message_length, 0xFF2C);
}

TEST(PtpReaders, RefuseMessagesTooShortForTheField) {
    std::vector<std::uint8_t> resp = build_delay_resp(ID, 1, 1, 0, {3, 4}, {ID, 9});
    // Each reader is tried one byte short and then at its exact size: 33 and 34, 43 and 44, 53 and
    // 54.
    EXPECT_FALSE(read_ptp_header(std::span(resp).first(33)).has_value());
    EXPECT_TRUE(read_ptp_header(std::span(resp).first(34)).has_value());
    EXPECT_FALSE(read_timestamp(std::span(resp).first(43)).has_value());
    EXPECT_EQ(read_timestamp(std::span(resp).first(44)), (PtpTimestamp{3, 4}));
    EXPECT_FALSE(read_requesting_port_identity(std::span(resp).first(53)).has_value());
    EXPECT_EQ(read_requesting_port_identity(resp), (PortIdentity{ID, 9}));
}

TEST(ReadTimestamp, CombinesTheHighAndLowSecondsParts) {
    std::vector<std::uint8_t> m = build_sync(ID, 1, 1, 0, {});
    std::vector<std::uint8_t> ts = hex("00 00 00 01 00 02 00 00 00 05");
    // The bytes are put straight into the message at the timestamp's offset, so the result does
    // not depend on how the builder splits the seconds.
    std::copy(ts.begin(), ts.end(), m.begin() + 34);
    EXPECT_EQ(read_timestamp(m), (PtpTimestamp{(1ull << 16) + 2, 5}));
}

TEST(FormatPortIdentity, UsesThreeTwoThreeLowerCaseHexThenDecimalPort) {
    // Zeros have to be kept as two digits per byte, while the port has no padding and is decimal
    // up to 65535.
    const std::pair<PortIdentity, std::string> cases[] = {
        {{ID, 1}, "001122.fffe.334455-1"},
        {{{0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89}, 65535}, "abcdef.0123.456789-65535"},
        {{{}, 0}, "000000.0000.000000-0"},
    };
    for (const auto& [identity, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(format_port_identity(identity), want);
    }
    EXPECT_EQ(format_clock_identity(ID), "001122.fffe.334455");
}

TEST(ClockIdentityNumber, IsTheEightBytesReadBigEndian) {
    EXPECT_EQ(clock_identity_from_u64(0x001122FFFE334455), ID);
    EXPECT_EQ(clock_identity_to_u64(ID), 0x001122FFFE334455u);
    // With the top bit set, a conversion that went through a signed type or lost the highest byte
    // would show.
    ClockIdentity high = {0x80, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(clock_identity_to_u64(high), 0x8000000000000001u);
    EXPECT_EQ(clock_identity_from_u64(0x8000000000000001), high);
}

TEST(MessageTypeName, NamesTheStandardTypes) {
    // 16 does not fit in four bits and lies just past the name table, so it has to give RESERVED
    // without an index beyond the end.
    const std::pair<std::uint8_t, std::string_view> cases[] = {
        {0, "SYNC"},        {1, "DELAY_REQ"},  {2, "PDELAY_REQ"},
        {3, "PDELAY_RESP"}, {8, "FOLLOW_UP"},  {9, "DELAY_RESP"},
        {10, "PDELAY_RESP_FOLLOW_UP"},         {11, "ANNOUNCE"},
        {12, "SIGNALING"},  {13, "MANAGEMENT"}, {4, "RESERVED"},
        {15, "RESERVED"},   {16, "RESERVED"},
    };
    for (const auto& [type, name] : cases) {
        SCOPED_TRACE(type);
        EXPECT_EQ(message_type_name(type), name);
    }
}

}  // namespace
}  // namespace mivo_ptp
