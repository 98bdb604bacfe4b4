/*
 * Feeds RecordDecoder hand-written log records and checks the decoded fields, the errors and their
 * offsets. The well-formed records serve three purposes: decoded singly under several ways of
 * cutting the bytes, decoded as one stream, and encoded again to compare with the same hex.
 * Malformed records have to fail at their first byte and keep the decoder failed.
 */
#include <gtest/gtest.h>

#include "mivo_ptp/records.hpp"
#include "wire/tests/test_bytes.hpp"

namespace mivo_ptp {
namespace {

using testing::concat;
using testing::hex;
using testing::random_pieces;
using testing::single_bytes;
using testing::to_hex;

using testing::Pieces;

// Binds the shared template to this decoder; the result is the records in stream order or the
// error that stopped decoding.
std::expected<std::vector<LogRecord>, DecodeError> decode_pieces(const Pieces& pieces) {
    return testing::decode_pieces<RecordDecoder, LogRecord>(pieces);
}

// wire includes the two length bytes, so the cases can be joined into a stream as they are.
struct RecordCase {
    const char* name;
    std::vector<std::uint8_t> wire;
    LogRecord want;
};

std::vector<RecordCase> well_formed_records() {
    // The fixed fields take 9 bytes and the file and module names one each, so 8179 characters of
    // text bring the record to exactly 8190, which is 0x1FFE.
    std::string longest_text(8190 - 9 - 1 - 1, 'x');
    // The length counts what follows it: 9 fixed bytes plus file, module and text. The first
    // record has 9 + 1 + 1 + 2 = 13 or 0x0D, and the shortest has just the 9.
    return {
        {"info record of line 73 with file a, module m and text hi",
         hex("00 0D 04 00 01 61 00 01 6D 00 00 00 49 68 69"), {4, "a", "m", 73, "hi"}},
        {"no text: record_length is 9 + F + M",
         hex("00 0B 01 00 01 61 00 01 6D 00 00 00 01"), {1, "a", "m", 1, ""}},
        {"empty file and module: the shortest record",
         hex("00 09 07 00 00 00 00 FF FF FF FF"), {7, "", "", 0xFFFFFFFF, ""}},
        {"line feeds are part of the text",
         hex("00 0E 02 00 00 00 00 00 00 00 02 61 0A 62 0A 63"), {2, "", "", 2, "a\nb\nc"}},
        {"debug level", hex("00 0A 05 00 00 00 00 00 00 00 05 3F"), {5, "", "", 5, "?"}},
        {"a record of the largest length 8190",
         concat({hex("1F FE 04 00 01 66 00 01 6D 00 00 00 0A"),
                 std::vector<std::uint8_t>(longest_text.begin(), longest_text.end())}),
         {4, "f", "m", 10, longest_text}},
    };
}

TEST(RecordDecoder, DecodesRecordsWholeByteByByteAndInRandomPieces) {
    for (const RecordCase& c : well_formed_records()) {
        SCOPED_TRACE(c.name);
        // The same record is decoded once per way of cutting it, and the trace names the way that
        // failed.
        for (const auto& [feed_name, pieces] : testing::feeds_of(c.wire)) {
            SCOPED_TRACE(feed_name);
            std::expected<std::vector<LogRecord>, DecodeError> records = decode_pieces(pieces);
            ASSERT_TRUE(records.has_value()) << records.error().describe();
            ASSERT_EQ(records->size(), 1u);
            EXPECT_EQ(records->front(), c.want) << describe(records->front());
        }
    }
}

TEST(RecordDecoder, DecodesAConcatenatedStreamInOrder) {
    std::vector<std::uint8_t> stream;
    std::vector<LogRecord> want;
    for (const RecordCase& c : well_formed_records()) {
        stream.insert(stream.end(), c.wire.begin(), c.wire.end());
        want.push_back(c.want);
    }
    // Other seeds cut the same stream at other places; the trace holds the seed of a failing cut.
    for (unsigned seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(seed);
        std::expected<std::vector<LogRecord>, DecodeError> records =
            decode_pieces(random_pieces(stream, seed, 3000));
        ASSERT_TRUE(records.has_value()) << records.error().describe();
        EXPECT_EQ(*records, want);
    }
}

// Length and level errors need two or three bytes, while the inner lengths need the full record,
// because they are checked once it has arrived.
struct MalformedCase {
    const char* name;
    std::vector<std::uint8_t> bytes;  // as much of the bad record as is needed to fail
    std::string message;
};

TEST(RecordDecoder, RejectsMalformedRecordsAtTheRecordStartAndStaysFailed) {
    // Lengths are tried just outside 9..8190 and at the extremes, levels in the gaps 3 and 6 as
    // well as outside the range. A record of 10 bytes has one byte to spare, so a file_length of 2
    // fails; one of 13 with a one-byte file has three left, so a module_length of 4 fails.
    const std::vector<MalformedCase> cases = {
        {"record_length 0", hex("00 00"), "log record length 0 below the minimum 9"},
        {"record_length 8", hex("00 08"), "log record length 8 below the minimum 9"},
        {"record_length 8191", hex("1F FF"), "log record length 8191 above the maximum 8190"},
        {"record_length 65535", hex("FF FF"), "log record length 65535 above the maximum 8190"},
        {"level 0", hex("00 09 00"), "log record level 0 is not one of 1, 2, 4, 5, 7"},
        {"level 3", hex("00 09 03"), "log record level 3 is not one of 1, 2, 4, 5, 7"},
        {"level 6", hex("00 09 06"), "log record level 6 is not one of 1, 2, 4, 5, 7"},
        {"level 8", hex("00 09 08"), "log record level 8 is not one of 1, 2, 4, 5, 7"},
        {"level 255", hex("00 09 FF"), "log record level 255 is not one of 1, 2, 4, 5, 7"},
        {"file_length one past the room", hex("00 0A 04 00 02 61 61 00 00 00 00 00"),
         "log record file_length 2 runs past the record of 10 bytes"},
        {"file_length 65535", hex("00 09 04 FF FF 00 00 00 00 00 00"),
         "log record file_length 65535 runs past the record of 9 bytes"},
        {"module_length one past the room", hex("00 0D 04 00 01 61 00 04 6D 6D 6D 6D 00 00 00"),
         "log record module_length 4 runs past the record of 13 bytes"},
    };
    const std::vector<std::uint8_t> good = hex("00 0D 04 00 01 61 00 01 6D 00 00 00 49 68 69");
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool after_good_record : {false, true}) {
            SCOPED_TRACE(after_good_record ? "after a good record" : "at stream start");
            std::vector<std::uint8_t> stream = after_good_record ? concat({good, c.bytes}) : c.bytes;
            std::expected<std::vector<LogRecord>, DecodeError> bytewise =
                decode_pieces(single_bytes(stream));
            ASSERT_FALSE(bytewise.has_value());
            EXPECT_EQ(bytewise.error().message, c.message);
            // The offset is where the bad record starts: 15 after the good one, which is its 2
            // length bytes plus 13.
            EXPECT_EQ(bytewise.error().offset, after_good_record ? good.size() : 0u);

            RecordDecoder decoder;
            // The same bytes in one feed, followed by more filler than the longest record needs.
            // The filler value 4 is a known level, so after a bad length the level cannot be what
            // fails.
            decoder.feed(concat({stream, std::vector<std::uint8_t>(9000, 4), good}));
            if (after_good_record) {
                // Fetches the good record first, so that the next call meets the bad one.
                ASSERT_TRUE(decoder.next().has_value());
            }
            std::expected<std::optional<LogRecord>, DecodeError> first = decoder.next();
            ASSERT_FALSE(first.has_value());
            EXPECT_EQ(first.error(), bytewise.error());
            decoder.feed(good);
            // Compares the whole result: message and offset have to stay those of the first
            // failure.
            EXPECT_EQ(decoder.next(), first) << "a failed decoder must not recover";
            EXPECT_TRUE(decoder.failed());
        }
    }
}

TEST(RecordDecoder, AcceptsLengthsThatExactlyFillTheRecord) {
    // file and module take all the room after the fixed fields; no text.
    std::expected<std::vector<LogRecord>, DecodeError> records =
        decode_pieces({hex("00 0C 02 00 02 61 62 00 01 6D 00 00 00 03")});
    ASSERT_TRUE(records.has_value()) << records.error().describe();
    EXPECT_EQ(records->at(0), (LogRecord{2, "ab", "m", 3, ""}));
}

TEST(RecordDecoder, FinishReportsARecordCutShortByTheEndOfTheStream) {
    RecordDecoder decoder;
    decoder.feed(hex("00 0D 04 00 01"));
    // Too few bytes is no error to next(); the record is found to be cut when finish() sees bytes
    // left.
    ASSERT_TRUE(decoder.next().has_value());
    std::expected<void, DecodeError> done = decoder.finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message, "stream ended 5 bytes into a log record");
}

TEST(LevelName, NamesTheFiveLevelsInUse) {
    // The gaps 3 and 6 and the values beside the range have to give UNKNOWN, as level_name accepts
    // any byte.
    const std::pair<std::uint8_t, std::string_view> cases[] = {
        {1, "ERROR"}, {2, "WARN"}, {4, "INFO"}, {5, "DEBUG"}, {7, "TRACE"},
        {0, "UNKNOWN"}, {3, "UNKNOWN"}, {6, "UNKNOWN"}, {8, "UNKNOWN"},
    };
    for (const auto& [level, name] : cases) {
        SCOPED_TRACE(level);
        EXPECT_EQ(level_name(level), name);
    }
}

TEST(DescribeRecord, ShowsLevelModuleLocationAndText) {
    EXPECT_EQ(describe(LogRecord{2, "helpers/ptp/main.cpp", "mivo_ptp_helper", 40, "x"}),
              "[WARN mivo_ptp_helper helpers/ptp/main.cpp:40] x");
}

TEST(EncodeLogRecord, WritesTheWireLayoutAndRoundTrips) {
    EXPECT_EQ(to_hex(encode_log_record({4, "a", "m", 73, "hi"})),
              "000d0400016100016d000000496869");
    for (const RecordCase& c : well_formed_records()) {
        SCOPED_TRACE(c.name);
        // Compared with the hand-written bytes, not decoded again, so an error made alike in
        // encoder and decoder would still show.
        EXPECT_EQ(to_hex(encode_log_record(c.want)), to_hex(c.wire));
    }
}

}  // namespace
}  // namespace mivo_ptp
