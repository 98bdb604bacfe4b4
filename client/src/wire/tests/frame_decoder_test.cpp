/*
 * Feeds FrameDecoder byte streams written out by hand and checks the frames, offsets and errors
 * that come back. Well-formed frames have to decode alike however the stream is cut into pieces,
 * alone or one after another. Malformed headers have to fail at the start of their frame and leave
 * the decoder failed for good. Where a test drives the decoder itself, it calls feed, then next,
 * and finish once the stream is over.
 */
#include <gtest/gtest.h>

#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/ptp.hpp"
#include "wire/tests/test_bytes.hpp"

namespace mivo_ptp {
namespace {

using testing::concat;
using testing::filled;
using testing::hex;
using testing::random_pieces;
using testing::single_bytes;

using testing::Pieces;

// Binds the shared template to this decoder. The result is either the frames in stream order or
// the error that stopped decoding.
std::expected<std::vector<Frame>, DecodeError> decode_pieces(const Pieces& pieces) {
    return testing::decode_pieces<FrameDecoder, Frame>(pieces);
}

struct FrameCase {
    const char* name;
    std::vector<std::uint8_t> wire;
    Frame want;
};

// The size field counts the bytes after the type byte. A CLOCK_ID has 8, a SEND_TIME_ACK has 8 + 1
// + 1 + 2 = 12, and a packet frame has one interface byte, eight timestamp bytes and the message.
std::vector<FrameCase> well_formed_frames() {
    // 34 bytes is a bare PTP header and gives the smallest packet frame, 9 + 34 = 43 or 0x2B. The
    // 8192 bytes below give the largest, 8201 or 0x2009.
    std::vector<std::uint8_t> message34 = filled(34, 0x40);
    std::vector<std::uint8_t> sync = build_sync(clock_identity_from_u64(0x0011'22ff'fe33'4455), 1,
                                                7, 0, {7, 5});
    std::vector<std::uint8_t> largest = filled(8192, 3);
    return {
        {"CLOCK_ID", hex("00 08 02 00 11 22 ff fe 33 44 55"),
         ClockIdFrame{{0x00, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}}},
        {"SEND_TIME_ACK", hex("00 0C 03 01 02 03 04 05 06 07 08 09 2A AB CD"),
         SendTimeAckFrame{0x0102030405060708, 9, 42, 0xABCD}},
        {"EVENT with the shortest message",
         concat({hex("00 2B 00 03 00 00 00 00 00 00 01 00"), message34}),
         PacketFrame{false, 3, 256, message34}},
        {"GENERAL with a 44-byte Sync gives size 53", concat({hex("00 35 01 00 ff ff ff ff ff ff ff ff"), sync}),
         PacketFrame{true, 0, 0xFFFF'FFFF'FFFF'FFFF, sync}},
        {"EVENT with the longest message",
         concat({hex("20 09 00 FF 00 00 00 00 00 00 00 09"), largest}),
         PacketFrame{false, 255, 9, largest}},
    };
}

TEST(FrameDecoder, DecodesEachFrameTypeWholeByteByByteAndInRandomPieces) {
    for (const FrameCase& c : well_formed_frames()) {
        SCOPED_TRACE(c.name);
        // The same bytes are decoded once per way of cutting them, and the trace names the way
        // that failed.
        for (const auto& [feed_name, pieces] : testing::feeds_of(c.wire)) {
            SCOPED_TRACE(feed_name);
            std::expected<std::vector<Frame>, DecodeError> frames = decode_pieces(pieces);
            ASSERT_TRUE(frames.has_value()) << frames.error().describe();
            ASSERT_EQ(frames->size(), 1u);
            EXPECT_EQ(frames->front(), c.want) << describe(frames->front());
        }
    }
}

TEST(FrameDecoder, DecodesAConcatenatedStreamInOrderWhateverThePieces) {
    std::vector<FrameCase> cases = well_formed_frames();
    std::vector<std::uint8_t> stream;
    std::vector<Frame> want;
    // Repeating the list also puts the first frame directly behind the longest one, so a wrong
    // count of consumed bytes would upset what follows.
    for (int round = 0; round < 3; ++round) {
        for (const FrameCase& c : cases) {
            stream.insert(stream.end(), c.wire.begin(), c.wire.end());
            want.push_back(c.want);
        }
    }
    // The seed goes into the trace, so a failure tells which cut to run again.
    for (unsigned seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(seed);
        std::expected<std::vector<Frame>, DecodeError> frames =
            decode_pieces(random_pieces(stream, seed, 5000));
        ASSERT_TRUE(frames.has_value()) << frames.error().describe();
        EXPECT_EQ(*frames, want);
    }
}

TEST(FrameDecoder, WaitsForTheWholeBodyAndTracksTheStreamOffset) {
    std::vector<std::uint8_t> wire = hex("00 08 02 01 02 03 04 05 06 07 08");
    FrameDecoder decoder;
    // The frame is 3 + 8 = 11 bytes long, so this holds back just the last one.
    decoder.feed(std::span(wire).first(10));
    std::expected<std::optional<Frame>, DecodeError> partial = decoder.next();
    ASSERT_TRUE(partial.has_value());
    // The outer value says there is no error, the empty inner one that no frame is complete yet.
    EXPECT_FALSE(partial->has_value());
    EXPECT_EQ(decoder.buffered(), 10u);
    // Waiting bytes are buffered but do not move the offset; it advances by the whole 11 once the
    // frame is handed out.
    EXPECT_EQ(decoder.offset(), 0u);
    decoder.feed(std::span(wire).subspan(10));
    std::expected<std::optional<Frame>, DecodeError> whole = decoder.next();
    ASSERT_TRUE(whole.has_value() && whole->has_value());
    EXPECT_EQ(decoder.buffered(), 0u);
    EXPECT_EQ(decoder.offset(), 11u);
}

TEST(FrameDecoder, FinishReportsAFrameCutShortByTheEndOfTheStream) {
    FrameDecoder decoder;
    decoder.feed(hex("00 08 02 11 22"));
    // A cut frame is no error to next(), which cannot know that nothing more will come. It takes
    // finish() to report the five bytes left over.
    ASSERT_TRUE(decoder.next().has_value());
    std::expected<void, DecodeError> done = decoder.finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message, "stream ended 5 bytes into a frame");
    EXPECT_EQ(done.error().offset, 0u);
}

struct MalformedCase {
    const char* name;
    std::vector<std::uint8_t> header;  // the bad frame's 3 header bytes
    std::string message;
};

TEST(FrameDecoder, RejectsMalformedHeadersAtTheFrameStartAndStaysFailed) {
    // The packet limits 43 and 8201 are tried one step outside, as 0x2A = 42 and 0x200A = 8202.
    // Type 255 comes with size 0 and has to be reported for its type.
    const std::vector<MalformedCase> cases = {
        {"type 4 is not used", hex("00 08 04"), "unknown frame type 4"},
        {"type 255 is not used", hex("00 00 FF"), "unknown frame type 255"},
        {"CLOCK_ID one byte short", hex("00 07 02"), "CLOCK_ID frame size 7, expected 8"},
        {"CLOCK_ID one byte long", hex("00 09 02"), "CLOCK_ID frame size 9, expected 8"},
        {"SEND_TIME_ACK one byte short", hex("00 0B 03"), "SEND_TIME_ACK frame size 11, expected 12"},
        {"SEND_TIME_ACK one byte long", hex("00 0D 03"), "SEND_TIME_ACK frame size 13, expected 12"},
        {"EVENT below a PTP header", hex("00 2A 00"), "EVENT frame size 42 outside 43..8201"},
        {"EVENT above the receive buffer", hex("20 0A 00"), "EVENT frame size 8202 outside 43..8201"},
        {"GENERAL below a PTP header", hex("00 2A 01"), "GENERAL frame size 42 outside 43..8201"},
        {"GENERAL of size 65535", hex("FF FF 01"), "GENERAL frame size 65535 outside 43..8201"},
    };
    const std::vector<std::uint8_t> good = hex("00 08 02 01 02 03 04 05 06 07 08");
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool after_good_frame : {false, true}) {
            SCOPED_TRACE(after_good_frame ? "after a good frame" : "at stream start");
            std::vector<std::uint8_t> stream =
                after_good_frame ? concat({good, c.header}) : c.header;
            // No body follows: the header alone must be enough to fail.
            std::expected<std::vector<Frame>, DecodeError> bytewise =
                decode_pieces(single_bytes(stream));
            ASSERT_FALSE(bytewise.has_value());
            EXPECT_EQ(bytewise.error().message, c.message);
            // The offset names the first byte of the bad frame, not the byte at which the fault
            // showed: 11 behind the good frame, 0 at stream start.
            EXPECT_EQ(bytewise.error().offset, after_good_frame ? good.size() : 0u);

            FrameDecoder decoder;
            // This time everything arrives in one feed. The 8300 filler bytes exceed the largest
            // allowed frame, so an oversized EVENT of 8202 has its whole body at hand and still
            // has to be refused, and the good frame at the end must not be reached.
            decoder.feed(concat({stream, std::vector<std::uint8_t>(8300, 0), good}));
            if (after_good_frame) {
                // Takes the good frame out of the way, so that the next call meets the bad header.
                ASSERT_TRUE(decoder.next().has_value());
            }
            std::expected<std::optional<Frame>, DecodeError> first = decoder.next();
            ASSERT_FALSE(first.has_value());
            EXPECT_EQ(first.error(), bytewise.error());
            decoder.feed(good);
            // Compares the whole result, so the message and offset have to stay those of the first
            // failure although good bytes were fed in between.
            EXPECT_EQ(decoder.next(), first) << "a failed decoder must not recover";
            EXPECT_TRUE(decoder.failed());
            std::expected<void, DecodeError> done = decoder.finish();
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error(), first.error());
        }
    }
}

TEST(FrameDecoder, DescribesErrorsWithTheirOffset) {
    // Built by hand, with no decoder involved: this checks just the wording and the decimal
    // offset.
    DecodeError error{"unknown frame type 9", 1234};
    EXPECT_EQ(error.describe(), "unknown frame type 9 (at byte 1234)");
}

}  // namespace
}  // namespace mivo_ptp
