// Byte cursors, the PTP message parser and the multi-line message dump.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "parse.hpp"
#include "ptp_datagrams.hpp"

namespace mivo_ptp_helper::parse {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ANNOUNCE;
using testing::DELAY_REQ;
using testing::DELAY_RESP;
using testing::FOLLOW_UP;
using testing::message;
using testing::SYNC;
using testing::with;

std::string error_text(const IoError& e) { return fmt::format("{}", e); }

// A read result as text, so that one table can hold values of every width
// and sign as well as failures.
template <typename T>
std::string shown(const std::expected<T, IoError>& r) {
    // The value is formatted only after the error branch has returned, since dereferencing an
    // expected that holds an error is undefined. Failures get the prefix "error: ", so their text
    // cannot be mistaken for a formatted number.
    if (!r) {
        return "error: " + error_text(r.error());
    }
    return fmt::format("{}", *r);
}

// A read or write that yields no value has nothing to dereference, so the template above cannot
// serve it. This overload puts "ok" in place of the value.
std::string shown(const std::expected<void, IoError>& r) { return r ? "ok" : "error: " + error_text(r.error()); }

// ---- Input cursor ----------------------------------------------------------

TEST(InputCursorRead, DecodesBigEndianAndReportsShortReads) {
    using Reader = std::function<std::string(InputCursor&)>;
    // Each lambda hides the width and sign of one read behind the same signature, so the table can
    // pair any bytes with any read. A failure is carried in the returned string, not in the type.
    const Reader u8 = [](InputCursor& c) { return shown(c.read_u8()); };
    const Reader i8 = [](InputCursor& c) { return shown(c.read_i8()); };
    const Reader u16 = [](InputCursor& c) { return shown(c.read_u16be()); };
    const Reader i16 = [](InputCursor& c) { return shown(c.read_i16be()); };
    const Reader u32 = [](InputCursor& c) { return shown(c.read_u32be()); };
    const Reader u64 = [](InputCursor& c) { return shown(c.read_u64be()); };
    const Reader i64 = [](InputCursor& c) { return shown(c.read_i64be()); };
    const std::string short_read = "error: failed to fill whole buffer";
    struct Case {
        const char* name;
        Bytes bytes;
        Reader read;
        std::string want;
        std::size_t want_left;
    };
    // The wanted numbers follow from the first byte being the most significant: 01 02 gives 1 *
    // 256 + 2 = 258. Signed reads use two's complement, so FF FE is 65534 - 65536 = -2. The short
    // reads also want 0 bytes left, because a failed read uses up whatever was there.
    const Case cases[] = {
        {"u8", {0xAB}, u8, "171", 0},
        {"i8 all ones", {0xFF}, i8, "-1", 0},
        {"i8 largest", {0x7F}, i8, "127", 0},
        {"i8 smallest", {0x80}, i8, "-128", 0},
        {"u16 most significant first", {0x01, 0x02}, u16, "258", 0},
        {"u16 leaves the rest", {0x01, 0x02, 0x03}, u16, "258", 1},
        {"i16 negative", {0xFF, 0xFE}, i16, "-2", 0},
        {"i16 positive", {0x7F, 0xFF}, i16, "32767", 0},
        {"u32", {0xDE, 0xAD, 0xBE, 0xEF}, u32, "3735928559", 0},
        {"u64", {1, 2, 3, 4, 5, 6, 7, 8}, u64, "72623859790382856", 0},
        {"u64 all ones", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, u64, "18446744073709551615", 0},
        {"i64 most negative", {0x80, 0, 0, 0, 0, 0, 0, 0}, i64, "-9223372036854775808", 0},
        {"i64 minus two", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, i64, "-2", 0},
        {"u16 from one byte", {0x01}, u16, short_read, 0},
        {"u32 from three bytes", {1, 2, 3}, u32, short_read, 0},
        {"u64 from seven bytes", {1, 2, 3, 4, 5, 6, 7}, u64, short_read, 0},
        {"i64 from seven bytes", {1, 2, 3, 4, 5, 6, 7}, i64, short_read, 0},
        {"u8 from nothing", {}, u8, short_read, 0},
        {"i8 from nothing", {}, i8, short_read, 0},
        {"u16 from nothing", {}, u16, short_read, 0},
        {"i16 from nothing", {}, i16, short_read, 0},
        {"u32 from nothing", {}, u32, short_read, 0},
        {"u64 from nothing", {}, u64, short_read, 0},
        {"i64 from nothing", {}, i64, short_read, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputCursor cursor{std::span<const std::uint8_t>(c.bytes)};
        EXPECT_EQ(c.read(cursor), c.want);
        // Checked after the read, as the read is what shortens the view. This tells a u16 taken
        // from three bytes, which leaves 1, from a read that swallows the whole input.
        EXPECT_EQ(cursor.view().size(), c.want_left);
    }
}

TEST(InputCursorRead, NeverLooksPastTheEndOfItsView) {
    const std::array<std::uint8_t, 2> bytes = {0x01, 0x02};
    // The array holds a second byte just beyond the view. A cursor that read past its end would
    // find valid memory and return 258, so the test would notice the wrong result instead of
    // depending on a crash.
    InputCursor cursor{std::span<const std::uint8_t>(bytes).first(1)};
    EXPECT_EQ(shown(cursor.read_u16be()), "error: failed to fill whole buffer");
}

TEST(InputCursorRead, AShortReadEmptiesTheViewForLaterReads) {
    const std::array<std::uint8_t, 1> bytes = {0x07};
    InputCursor cursor{std::span<const std::uint8_t>(bytes)};
    // The failed u16 read uses up the single byte 0x07. The u8 read below must therefore fail as
    // well, and not return 7: after a short read a caller cannot retry with a smaller width.
    EXPECT_FALSE(cursor.read_u16be());
    EXPECT_TRUE(cursor.view().empty());
    EXPECT_EQ(shown(cursor.read_u8()), "error: failed to fill whole buffer");
}

TEST(InputCursorRead, SuccessiveReadsContinueWhereTheLastStopped) {
    // The reads take 2 + 4 + 2 = 8 of the ten bytes and leave AA BB.
    const std::array<std::uint8_t, 10> bytes = {0, 1, 0, 0, 0, 2, 0, 3, 0xAA, 0xBB};
    InputCursor cursor{std::span<const std::uint8_t>(bytes)};
    EXPECT_EQ(shown(cursor.read_u16be()), "1");
    EXPECT_EQ(shown(cursor.read_u32be()), "2");
    EXPECT_EQ(shown(cursor.read_u16be()), "3");
    ASSERT_EQ(cursor.view().size(), 2u);
    // Comparing addresses, not contents, shows that the view still points into the caller's array
    // and is not a copy. The array therefore has to outlive the cursor.
    EXPECT_EQ(cursor.view().data(), bytes.data() + 8);
}

TEST(InputCursorSkip, DropsBytesUnreadAndStopsAtTheEnd) {
    const std::array<std::uint8_t, 5> bytes = {1, 2, 3, 4, 5};
    InputCursor cursor{std::span<const std::uint8_t>(bytes)};
    // Three bytes are dropped, so the next read returns the fourth, 4, and one byte remains.
    // Skipping 10 from there is no error; it stops at the end and leaves an empty view.
    cursor.skip(3);
    EXPECT_EQ(shown(cursor.read_u8()), "4");
    cursor.skip(10);
    EXPECT_TRUE(cursor.view().empty());
}

// ---- Output cursor ---------------------------------------------------------

TEST(OutputCursorWrite, StoresBigEndianAndKeepsThePartThatFits) {
    using Writes = std::function<std::string(OutputCursor&)>;
    const std::string short_write = "error: failed to write whole buffer";
    struct Case {
        const char* name;
        std::size_t capacity;
        Writes writes;
        Bytes want_written;  // the whole view afterwards
        std::size_t want_left;
        std::string want;
    };
    // A write that does not fit still stores its leading bytes: the u64 0x0102030405060708 in a
    // view of five leaves 1 to 5 and reports the error. Callers must expect a partly filled buffer
    // after a failure.
    const Case cases[] = {
        {"u64 into five bytes", 5, [](OutputCursor& c) { return shown(c.write_u64be(0x0102030405060708)); },
         {1, 2, 3, 4, 5}, 0, short_write},
        {"u16 then u8 fill three bytes exactly", 3,
         [](OutputCursor& c) {
             // The first write has its own statement because the operands of + may be evaluated in
             // either order. In a single expression the u8 could be stored before the u16, giving
             // 03 00 0C in place of 00 0C 03.
             std::string first = shown(c.write_u16be(12));
             return first + "," + shown(c.write_u8(3));
         },
         {0x00, 0x0C, 0x03}, 0, "ok,ok"},
        {"u64 with room to spare", 10, [](OutputCursor& c) { return shown(c.write_u64be(0xFEDCBA9876543210)); },
         {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0xEE, 0xEE}, 2, "ok"},
        {"u16 into one byte", 1, [](OutputCursor& c) { return shown(c.write_u16be(0xABCD)); }, {0xAB}, 0,
         short_write},
        {"u8 into nothing", 0, [](OutputCursor& c) { return shown(c.write_u8(1)); }, {}, 0, short_write},
        {"u16 into nothing", 0, [](OutputCursor& c) { return shown(c.write_u16be(1)); }, {}, 0, short_write},
        {"u64 into nothing", 0, [](OutputCursor& c) { return shown(c.write_u64be(1)); }, {}, 0, short_write},
        {"a write after a short one fails", 1,
         [](OutputCursor& c) {
             // The short u16 write stores 01 and takes the only free byte. The following u8 write
             // finds no room, so 9 must not appear in the buffer and both writes report the same
             // error.
             std::string first = shown(c.write_u16be(0x0102));
             return first + "," + shown(c.write_u8(9));
         },
         {0x01}, 0, short_write + "," + short_write},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Guard bytes after the view show any write outside it.
        Bytes buffer(c.capacity + 4, 0xEE);
        // The cursor is given only the first `capacity` bytes of the buffer; the four bytes behind
        // them belong to the test.
        OutputCursor cursor{std::span<std::uint8_t>(buffer).first(c.capacity)};
        EXPECT_EQ(c.writes(cursor), c.want);
        EXPECT_EQ(cursor.remaining(), c.want_left);
        Bytes want = c.want_written;
        // Padding the expectation to the full buffer size lets one comparison cover the written
        // bytes, any room left over and the guard bytes. For the case with capacity 5 it becomes 1
        // 2 3 4 5 followed by four times EE.
        want.resize(c.capacity + 4, 0xEE);
        EXPECT_EQ(buffer, want);
    }
}

// ---- Parser ----------------------------------------------------------------

std::string parse_error(const Bytes& b) {
    std::expected<PtpMessage, IoError> r = PtpMessage::parse(b);
    // Success is turned into the word "parsed", so a datagram accepted by mistake shows up as a
    // plain text difference in tables that expect an error message.
    return r ? "parsed" : error_text(r.error());
}

TEST(PtpMessageParse, RejectsInTheOrderOfItsChecks) {
    for (const testing::RejectedDatagram& c : testing::rejected_datagrams()) {
        SCOPED_TRACE(c.name);
        // The whole message text is compared, not just the fact of a failure. A datagram refused
        // by a different check than the expected one fails here too, which is what ties down the
        // order of the checks.
        EXPECT_EQ(parse_error(c.bytes), c.want);
    }
}

TEST(PtpMessageParse, ChoosesThePayloadByTypeAlone) {
    // Each type at the least size its body needs; types without a body
    // reader need nothing beyond the header.
    struct Case {
        std::uint8_t type;
        std::size_t size;
        PtpMessagePayload want;
    };
    // The sizes are the 34 byte header plus the body: 10 for one timestamp gives 44, a timestamp
    // and a port identity give 34 + 10 + 10 = 54, and the 30 byte announce body gives 64. The
    // default-built payloads match only while message() leaves a body that parses to default
    // values.
    const Case cases[] = {
        {0, 44, Sync{}},      {1, 44, DelayReq{}}, {2, 34, Other{2}},    {3, 34, Other{3}},
        {4, 34, Other{4}},    {5, 34, Other{5}},   {6, 34, Other{6}},    {7, 34, Other{7}},
        {8, 44, FollowUp{}},  {9, 54, DelayResp{}}, {10, 34, Other{10}}, {11, 64, Announce{}},
        {12, 34, Other{12}},  {13, 34, Other{13}}, {14, 34, Other{14}},  {15, 34, Other{15}},
    };
    for (const Case& c : cases) {
        // The cast makes the trace print a number; a std::uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(static_cast<int>(c.type));
        std::expected<PtpMessage, IoError> m = PtpMessage::parse(message(c.type, c.size));
        // This has to be an ASSERT: the lines below dereference the result, which is valid only
        // when parsing succeeded.
        ASSERT_TRUE(m) << error_text(m.error());
        EXPECT_EQ(m->message_type, PtpMessageType(c.type));
        EXPECT_EQ(static_cast<std::uint8_t>(m->message_type), c.type);
        EXPECT_EQ(m->message_payload, c.want);
    }
}

TEST(PtpMessageParse, NamedTypesHaveTheirWireNumbers) {
    struct Case {
        PtpMessageType type;
        std::uint8_t want;
    };
    const Case cases[] = {
        {PtpMessageType::SYNC, 0},       {PtpMessageType::DELAY_REQ, 1}, {PtpMessageType::FOLLOW_UP, 8},
        {PtpMessageType::DELAY_RESP, 9}, {PtpMessageType::ANNOUNCE, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.want));
        EXPECT_EQ(c.type.value, c.want);
        // A size of 64 covers the largest body, the announce one with 34 + 30, so the same
        // datagram size works for all five named types.
        EXPECT_EQ(PtpMessage::parse(message(c.want, 64))->message_type, c.type);
    }
    // The checks above only ask for equality and would also pass if comparison ignored the value.
    // This one requires two different types to compare unequal.
    EXPECT_NE(PtpMessageType::SYNC, PtpMessageType::DELAY_REQ);
}

TEST(PtpMessageParse, ReadsEveryHeaderFieldAtItsOffset) {
    // The first argument is the whole first byte: 0x1B carries 1 in the upper four bits and 11,
    // the announce type, in the lower four.
    Bytes b = message(0x1B, 64);
    b = with(b, 4, {0x2A});
    b = with(b, 6, {0x02, 0x08});
    // The eight bytes are read as one integer, 0x18000 or 98304, and the field keeps that raw
    // number without scaling.
    b = with(b, 8, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x80, 0x00});
    // Ten bytes fill two fields: the clock identity in bytes 20 to 27 and the port number in 28
    // and 29.
    b = with(b, 20, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x12, 0x34});
    // Four bytes fill three fields: the sequence id in 30 and 31, the control field in 32 and the
    // log interval in 33. All values in this test differ, so a field read from a neighbour's
    // offset is noticed.
    b = with(b, 30, {0xBE, 0xEF, 0x05, 0x7F});
    std::expected<PtpMessage, IoError> m = PtpMessage::parse(b);
    ASSERT_TRUE(m) << error_text(m.error());
    EXPECT_EQ(m->transport_specific, 1);
    EXPECT_EQ(m->message_type, PtpMessageType::ANNOUNCE);
    EXPECT_EQ(m->version_ptp, 2);
    EXPECT_EQ(m->domain_number, 0x2A);
    EXPECT_EQ(m->flag_field, 0x0208);
    EXPECT_EQ(m->correction_field, 0x18000);
    EXPECT_EQ(m->source_port_identity, (PtpClockIdentity{0x0102030405060708, 0x1234}));
    EXPECT_EQ(m->sequence_id, 0xBEEF);
    EXPECT_EQ(m->control_field, 5);
    EXPECT_EQ(m->log_message_interval, 127);
}

TEST(PtpMessageParse, TakesSignedFieldsAsTwosComplement) {
    Bytes b = message(ANNOUNCE, 64);
    b = with(b, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});
    b = with(b, 33, {0xFD});
    // FF DB is 65499 as an unsigned number and 65499 - 65536 = -37 as a signed one. Likewise FD at
    // byte 33 is 253 - 256 = -3.
    b = with(b, 44, {0xFF, 0xDB});
    std::expected<PtpMessage, IoError> m = PtpMessage::parse(b);
    ASSERT_TRUE(m) << error_text(m.error());
    EXPECT_EQ(m->correction_field, -2);
    EXPECT_EQ(m->log_message_interval, -3);
    EXPECT_EQ(std::get<Announce>(m->message_payload).current_utc_offset, -37);
}

TEST(PtpMessageParse, SplitsTheFirstByteIntoTransportAndType) {
    struct Case {
        std::uint8_t byte0;
        std::uint8_t transport;
        std::uint8_t type;
    };
    // 0xF0 and 0x0F are mirror images, so swapping the two halves would fail on both. 0xA9 is 10 *
    // 16 + 9, which shows that a transport value above 7 stays positive.
    const Case cases[] = {{0x1B, 1, 11}, {0xF0, 15, 0}, {0x0F, 0, 15}, {0xA9, 10, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte0));
        std::expected<PtpMessage, IoError> m = PtpMessage::parse(message(c.byte0, 64));
        ASSERT_TRUE(m) << error_text(m.error());
        EXPECT_EQ(m->transport_specific, c.transport);
        EXPECT_EQ(m->message_type.value, c.type);
    }
}

TEST(PtpMessageParse, IgnoresTheUpperNibbleOfTheVersionByte) {
    const Bytes plain = message(SYNC, 44);
    std::expected<PtpMessage, IoError> want = PtpMessage::parse(plain);
    ASSERT_TRUE(want);
    // Both bytes keep 2 in the lower four bits and differ from the plain datagram only in the
    // upper four.
    for (std::uint8_t byte1 : {std::uint8_t{0x12}, std::uint8_t{0xF2}}) {
        SCOPED_TRACE(static_cast<int>(byte1));
        std::expected<PtpMessage, IoError> m = PtpMessage::parse(with(plain, 1, {byte1}));
        ASSERT_TRUE(m) << error_text(m.error());
        EXPECT_EQ(m->version_ptp, 2);
        // Comparing whole messages shows that the upper bits are not only left out of the version
        // but do not reach any other field either.
        EXPECT_EQ(*m, *want);
    }
}

TEST(PtpMessageParse, UsesMessageLengthOnlyAsALowerBoundOfTheBuffer) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The third argument of message() is the messageLength written into the header, the second the
    // real size of the buffer. Lengths of 0 and 20 are accepted although the header alone takes 34
    // bytes, and 100 bytes with a length of 44 pass too; the body is read according to the buffer.
    const Case cases[] = {
        {"SYNC with messageLength 0", message(SYNC, 44, 0)},
        {"SYNC with messageLength below the header", message(SYNC, 44, 20)},
        {"SYNC with trailing bytes", message(SYNC, 100, 44)},
        {"messageLength equal to the buffer", message(DELAY_RESP, 54, 54)},
        {"Other with messageLength 0", message(0x0C, 34, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_error(c.bytes), "parsed");
    }
}

TEST(PtpMessageParse, CombinesTheTimestampFromItsThreeParts) {
    struct Case {
        const char* name;
        std::initializer_list<std::uint8_t> bytes;
        PtpTimestamp want;
    };
    // The first six bytes are the seconds and the last four the nanoseconds. 00 00 00 01 00 02
    // gives 1 * 65536 + 2 = 65538. The nanoseconds 3B 9A CA 00 are 1000000000, a full second, and
    // are neither refused nor carried over into the seconds.
    const Case cases[] = {
        {"seconds across both reads", {0, 0, 0, 1, 0, 2, 0, 0, 0, 5}, {65538, 5}},
        {"largest values, no range check",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {0xFFFFFFFFFFFF, 0xFFFFFFFF}},
        {"nanoseconds of a whole second kept", {0, 0, 0, 0, 0, 7, 0x3B, 0x9A, 0xCA, 0x00}, {7, 1000000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every body that is read starts with a timestamp at byte 34, but the member holding it
        // differs by type. The getters hide that difference, and std::get throws if the parser
        // chose another payload than the one expected.
        const struct {
            std::uint8_t type;
            std::function<PtpTimestamp(const PtpMessagePayload&)> get;
        } kinds[] = {
            {SYNC, [](const PtpMessagePayload& p) { return std::get<Sync>(p).origin_timestamp; }},
            {DELAY_REQ, [](const PtpMessagePayload& p) { return std::get<DelayReq>(p).origin_timestamp; }},
            {FOLLOW_UP, [](const PtpMessagePayload& p) { return std::get<FollowUp>(p).precise_origin_timestamp; }},
            {DELAY_RESP, [](const PtpMessagePayload& p) { return std::get<DelayResp>(p).receive_timestamp; }},
            {ANNOUNCE, [](const PtpMessagePayload& p) { return std::get<Announce>(p).origin_timestamp; }},
        };
        for (const auto& k : kinds) {
            SCOPED_TRACE(static_cast<int>(k.type));
            std::expected<PtpMessage, IoError> m = PtpMessage::parse(with(message(k.type, 64), 34, c.bytes));
            ASSERT_TRUE(m) << error_text(m.error());
            EXPECT_EQ(k.get(m->message_payload), c.want);
        }
    }
}

// An ANNOUNCE of 64 bytes whose messageLength says 44, with every body field
// distinct.
Bytes sample_announce() {
    Bytes b = message(ANNOUNCE, 64, 44);
    // The seconds 0x654F2A10 are 1699686928 and the nanoseconds 0x100 are 256, the numbers the
    // rendering test expects.
    b = with(b, 34, {0x00, 0x00, 0x65, 0x4F, 0x2A, 0x10, 0x00, 0x00, 0x01, 0x00});
    // Starting at byte 44: the UTC offset 0x0025 = 37, one reserved byte, priority 128, then clock
    // class 248, accuracy 254 and variance FFFF, and finally the second priority 127 in byte 52.
    b = with(b, 44, {0x00, 0x25, 0x00, 0x80, 0xF8, 0xFE, 0xFF, 0xFF, 0x7F});
    // The eight identity bytes are followed by two for the steps removed, 3, and one for the time
    // source, A0. These eleven bytes end at offset 63, the last byte of the datagram.
    b = with(b, 53, {0xAA, 0xBB, 0xCC, 0xFF, 0xFE, 0xDD, 0xEE, 0x01, 0x00, 0x03, 0xA0});
    return b;
}

TEST(PtpMessageParse, ReadsTheWholeAnnounceBody) {
    std::expected<PtpMessage, IoError> m = PtpMessage::parse(sample_announce());
    ASSERT_TRUE(m) << error_text(m.error());
    Announce want;
    want.origin_timestamp = {0x654F2A10, 256};
    want.current_utc_offset = 37;
    want.grandmaster_priority_1 = 128;
    want.grandmaster_clock_quality = {248, 254, 0xFFFF};
    want.grandmaster_priority_2 = 127;
    want.grandmaster_identity = 0xAABBCCFFFEDDEE01;
    want.steps_removed = 3;
    want.time_source = 0xA0;
    EXPECT_EQ(std::get<Announce>(m->message_payload), want);
}

TEST(PtpMessageParse, ReadsTheDelayRespBody) {
    Bytes b = message(DELAY_RESP, 54);
    b = with(b, 34, {0, 0, 0, 0, 0, 9, 0, 0, 0, 4});
    // Eight bytes of clock identity and two of port number, 2, fill bytes 44 to 53, so the body
    // ends exactly with the 54 byte datagram.
    b = with(b, 44, {0x00, 0x1B, 0x19, 0xFF, 0xFE, 0x00, 0x00, 0x01, 0x00, 0x02});
    std::expected<PtpMessage, IoError> m = PtpMessage::parse(b);
    ASSERT_TRUE(m) << error_text(m.error());
    EXPECT_EQ(m->message_payload, PtpMessagePayload(DelayResp{{9, 4}, {0x001B19FFFE000001, 2}}));
}

TEST(PtpMessageParse, ReservedBytesDoNotMatter) {
    const Bytes plain = sample_announce();
    Bytes noisy = plain;
    // These offsets are the gaps between fields that are read: 5 lies between domain and flags, 16
    // to 19 between correction and source identity, and 46 between the UTC offset and the first
    // priority. An offset belonging to a real field would make the comparison below fail.
    for (std::size_t offset : {5, 16, 17, 18, 19, 46}) {
        noisy[offset] = 0xFF;
    }
    std::expected<PtpMessage, IoError> a = PtpMessage::parse(plain);
    std::expected<PtpMessage, IoError> b = PtpMessage::parse(noisy);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, *b);
}

// ---- Rendering -------------------------------------------------------------

Bytes sample_sync() {
    // These bytes and SYNC_RENDERING have to be changed together: flags 02 00 appear there as 512,
    // the source identity and port as 1 and 1, the sequence id as 7 and the timestamp as 7 and 5.
    Bytes b = message(SYNC, 44, 44);
    b = with(b, 6, {0x02, 0x00});
    b = with(b, 20, {0, 0, 0, 0, 0, 0, 0, 1, 0, 1});
    b = with(b, 30, {0, 7});
    b = with(b, 34, {0, 0, 0, 0, 0, 7, 0, 0, 0, 5});
    return b;
}

// The text has 23 lines and no line break after the last brace. The negative number test addresses
// lines of this layout by index, so adding or moving a field affects it too.
const char* const SYNC_RENDERING =
    "PtpMessage {\n"
    "    transport_specific: 0,\n"
    "    message_type: PtpMessageType(\n"
    "        0,\n"
    "    ),\n"
    "    version_ptp: 2,\n"
    "    domain_number: 0,\n"
    "    flag_field: 512,\n"
    "    correction_field: 0,\n"
    "    source_port_identity: PtpClockIdentity {\n"
    "        clock_identity: 1,\n"
    "        port_number: 1,\n"
    "    },\n"
    "    sequence_id: 7,\n"
    "    control_field: 0,\n"
    "    log_message_interval: 0,\n"
    "    message_payload: Sync {\n"
    "        origin_timestamp: PtpTimestamp {\n"
    "            seconds_field: 7,\n"
    "            nanoseconds_field: 5,\n"
    "        },\n"
    "    },\n"
    "}";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // The rest after the last line break is kept even when it is empty, so "a\n" gives two lines,
    // "a" and "". A stray line break at the end of a rendering therefore changes the line count
    // and is caught.
    lines.push_back(text.substr(start));
    return lines;
}

// Compares line by line, so that a failure names the line.
void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    // The size check protects the indexing of `got` below. A failed ASSERT leaves only this
    // helper; the calling test carries on with its next statement.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(got[i], want[i]);
    }
}

// The rendering from the `message_payload` line to the end.
std::vector<std::string> payload_lines(const PtpMessage& m) {
    std::vector<std::string> all = lines_of(fmt::format("{}", m));
    // The four leading blanks tie the match to a field of the outermost record. If no line
    // matches, the result is empty and the comparison in expect_lines fails on the size.
    std::vector<std::string>::iterator it = std::find_if(
        all.begin(), all.end(), [](const std::string& l) { return l.starts_with("    message_payload: "); });
    return {it, all.end()};
}

TEST(PtpMessageRendering, RendersTheSyncExampleExactly) {
    std::expected<PtpMessage, IoError> m = PtpMessage::parse(sample_sync());
    ASSERT_TRUE(m) << error_text(m.error());
    std::string text = fmt::format("{}", *m);
    // The comparison by lines comes first because it names the line that differs; the one below
    // then checks the text as a whole.
    expect_lines(lines_of(text), lines_of(SYNC_RENDERING));
    EXPECT_EQ(text, SYNC_RENDERING);
}

TEST(PtpMessageRendering, NestsAnnounceRecordsFourBlanksPerLevel) {
    std::expected<PtpMessage, IoError> m = PtpMessage::parse(sample_announce());
    ASSERT_TRUE(m) << error_text(m.error());
    // All numbers are rendered in decimal, whatever form the sample bytes were written in: the
    // time source A0 appears as 160 and the variance FFFF as 65535.
    expect_lines(payload_lines(*m), {
                                        "    message_payload: Announce {",
                                        "        origin_timestamp: PtpTimestamp {",
                                        "            seconds_field: 1699686928,",
                                        "            nanoseconds_field: 256,",
                                        "        },",
                                        "        current_utc_offset: 37,",
                                        "        grandmaster_priority_1: 128,",
                                        "        grandmaster_clock_quality: PtpClockQuality {",
                                        "            clock_class: 248,",
                                        "            clock_accuracy: 254,",
                                        "            offset_scaled_log_variance: 65535,",
                                        "        },",
                                        "        grandmaster_priority_2: 127,",
                                        "        grandmaster_identity: 12302652206957325825,",
                                        "        steps_removed: 3,",
                                        "        time_source: 160,",
                                        "    },",
                                        "}",
                                    });
}

TEST(PtpMessageRendering, RendersDelayRespWithTheRequestingPort) {
    Bytes b = message(DELAY_RESP, 54);
    b = with(b, 34, {0, 0, 0, 0, 0, 9, 0, 0, 0, 4});
    // An identity of all ones has to be shown as the largest unsigned 64-bit number. A signed
    // conversion on the way to the text would print -1.
    b = with(b, 44, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02});
    std::expected<PtpMessage, IoError> m = PtpMessage::parse(b);
    ASSERT_TRUE(m) << error_text(m.error());
    expect_lines(payload_lines(*m), {
                                        "    message_payload: DelayResp {",
                                        "        receive_timestamp: PtpTimestamp {",
                                        "            seconds_field: 9,",
                                        "            nanoseconds_field: 4,",
                                        "        },",
                                        "        requesting_port_identity: PtpClockIdentity {",
                                        "            clock_identity: 18446744073709551615,",
                                        "            port_number: 2,",
                                        "        },",
                                        "    },",
                                        "}",
                                    });
}

TEST(PtpMessageRendering, RendersOtherAsAWrapperOfTheTypeNumber) {
    // 0x12 means transport 1 and type 2. That type has no body reader, so the 34 byte header is
    // enough and the payload holds just the type number.
    std::expected<PtpMessage, IoError> m = PtpMessage::parse(message(0x12, 34));
    ASSERT_TRUE(m) << error_text(m.error());
    std::vector<std::string> all = lines_of(fmt::format("{}", *m));
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all[1], "    transport_specific: 1,");
    EXPECT_EQ(all[2], "    message_type: PtpMessageType(");
    EXPECT_EQ(all[3], "        2,");
    expect_lines(payload_lines(*m), {"    message_payload: Other(", "        2,", "    ),", "}"});
}

TEST(PtpMessageRendering, ShowsNegativeNumbersWithAMinusSign) {
    Bytes b = with(sample_sync(), 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});
    b = with(b, 33, {0xFD});
    std::expected<PtpMessage, IoError> m = PtpMessage::parse(b);
    ASSERT_TRUE(m) << error_text(m.error());
    std::vector<std::string> all = lines_of(fmt::format("{}", *m));
    // Guards the fixed indexes below. Index 8 is the ninth line, the correction field, and index
    // 15 the sixteenth, the log interval.
    ASSERT_EQ(all.size(), 23u);
    EXPECT_EQ(all[8], "    correction_field: -2,");
    EXPECT_EQ(all[15], "    log_message_interval: -3,");
}

TEST(PtpMessageRendering, RendersEachContainedTypeOnItsOwn) {
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    };
    // Rendered on its own, a type starts without indentation and adds no line break before or
    // after itself, as the case embedded between x and y shows. A payload is rendered as the
    // record it holds, without a wrapper name. The variance 0x4E5D is 78 * 256 + 93 = 20061.
    const Case cases[] = {
        {"type", fmt::format("{}", PtpMessageType::ANNOUNCE), "PtpMessageType(\n    11,\n)"},
        {"timestamp", fmt::format("{}", PtpTimestamp{7, 5}),
         "PtpTimestamp {\n    seconds_field: 7,\n    nanoseconds_field: 5,\n}"},
        {"clock quality", fmt::format("{}", PtpClockQuality{6, 33, 0x4E5D}),
         "PtpClockQuality {\n    clock_class: 6,\n    clock_accuracy: 33,\n    offset_scaled_log_variance: 20061,\n}"},
        {"other", fmt::format("{}", Other{13}), "Other(\n    13,\n)"},
        {"follow up", fmt::format("{}", FollowUp{{1, 2}}),
         "FollowUp {\n    precise_origin_timestamp: PtpTimestamp {\n        seconds_field: 1,\n"
         "        nanoseconds_field: 2,\n    },\n}"},
        {"delay req in a payload", fmt::format("{}", PtpMessagePayload(DelayReq{{3, 4}})),
         "DelayReq {\n    origin_timestamp: PtpTimestamp {\n        seconds_field: 3,\n"
         "        nanoseconds_field: 4,\n    },\n}"},
        {"embedded in a line", fmt::format("x {} y", PtpClockIdentity{1, 2}),
         "x PtpClockIdentity {\n    clock_identity: 1,\n    port_number: 2,\n} y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(PtpMessageRendering, FillsAFixedBufferAndCountsWhatDidNotFit) {
    std::expected<PtpMessage, IoError> m = PtpMessage::parse(sample_sync());
    ASSERT_TRUE(m);
    const std::string full = SYNC_RENDERING;
    std::array<char, 100> buffer;
    buffer.fill('#');
    // The limit of 64 is smaller than both the rendering and the buffer, so the output is cut
    // while 36 filler characters stay behind it. The returned size counts the full text, which
    // lets a caller detect the cut.
    fmt::format_to_n_result<char*> r = fmt::format_to_n(buffer.data(), 64, "{}", *m);
    EXPECT_EQ(r.size, full.size());
    // No terminating zero is written, so the string is built with an explicit length.
    EXPECT_EQ(std::string(buffer.data(), 64), full.substr(0, 64));
    EXPECT_EQ(buffer[64], '#');
}

}  // namespace
}  // namespace mivo_ptp_helper::parse
