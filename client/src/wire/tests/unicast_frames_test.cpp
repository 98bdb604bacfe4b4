// The frames of the helper's --unicast: EVENT_FROM/GENERAL_FROM decoded
// (only by a decoder for that mode) and encoded back, EVENT_TO/GENERAL_TO
// encoded byte for byte.
#include <gtest/gtest.h>

#include "mivo_ptp/frames.hpp"
#include "wire/tests/test_bytes.hpp"

namespace mivo_ptp {
namespace {

using testing::concat;
using testing::filled;
using testing::hex;

TEST(UnicastFrames, DecodesTheSenderAndTheFlagAndEncodesThemBack) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> wire;
        PacketFrame want;
    };
    const std::vector<std::uint8_t> message34 = filled(34, 0x40);
    const std::vector<std::uint8_t> largest = filled(8192, 3);
    const Case cases[] = {
        {"EVENT_FROM, unicast, the shortest message",
         concat({hex("00 30 04 02 00 00 00 00 00 00 01 00 0A 00 00 02 01"), message34}),
         PacketFrame{false, 2, 256, message34, PacketSender{{10, 0, 0, 2}, true}}},
        {"GENERAL_FROM, group, the longest message",
         concat({hex("20 0E 05 00 00 00 00 00 00 00 00 09 C0 A8 01 14 00"), largest}),
         PacketFrame{true, 0, 9, largest, PacketSender{{192, 168, 1, 20}, false}}},
        {"other flag bits are not the unicast bit",
         concat({hex("00 30 04 00 00 00 00 00 00 00 00 00 0A 00 00 02 FE"), message34}),
         PacketFrame{false, 0, 0, message34, PacketSender{{10, 0, 0, 2}, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder decoder(true);
        decoder.feed(c.wire);
        std::expected<std::optional<Frame>, DecodeError> got = decoder.next();
        ASSERT_TRUE(got.has_value()) << got.error().describe();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, Frame(c.want)) << describe(**got);
        // Byte 16 is the flags byte. The decoded sender keeps only bit 0, as a bool, so 0xFE
        // becomes false and its other bits cannot be encoded again; that case is left out of the
        // round trip.
        if (c.wire[FRAME_HEADER_SIZE + 13] <= 1) {
            EXPECT_EQ(encode_frame(c.want), c.wire);
        }
    }
}

// Only the three header bytes are fed, so next() has to refuse from size and type alone instead of
// waiting for a body. 00 2F is 47, a valid EVENT_TO size (13 + 34), which leaves the type as the
// reason there, but one short for EVENT_FROM (14 + 34).
TEST(UnicastFrames, OnlyADecoderForTheModeTakesThem) {
    struct Case {
        const char* name;
        bool unicast_frames;
        std::vector<std::uint8_t> header;
        std::string message;
    };
    const Case cases[] = {
        {"EVENT_FROM without the mode", false, hex("00 30 04"), "unknown frame type 4"},
        {"GENERAL_FROM without the mode", false, hex("00 30 05"), "unknown frame type 5"},
        {"EVENT_TO is never the helper's", true, hex("00 2F 06"), "unknown frame type 6"},
        {"EVENT_FROM below a PTP header", true, hex("00 2F 04"), "EVENT_FROM frame size 47 outside 48..8206"},
        {"GENERAL_FROM above the receive buffer", true, hex("20 0F 05"),
         "GENERAL_FROM frame size 8207 outside 48..8206"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder decoder(c.unicast_frames);
        decoder.feed(c.header);
        std::expected<std::optional<Frame>, DecodeError> got = decoder.next();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, c.message);
    }
}

TEST(UnicastFrames, EncodesTheDestinationAfterTheTimestamp) {
    std::vector<std::uint8_t> message = filled(44, 7);
    // The size 0x0039 is 57 = 13 TO fields + 44 message bytes. The eight timestamp bytes all
    // differ, so a wrong byte order would show.
    EXPECT_EQ(encode_unicast_packet_frame(false, 1, 0x0102030405060708, {10, 0, 0, 2}, message),
              concat({hex("00 39 06 01 01 02 03 04 05 06 07 08 0A 00 00 02"), message}));
    // Byte 2 is the type, after the u16 size.
    EXPECT_EQ(encode_unicast_packet_frame(true, 0, 0, {192, 168, 1, 20}, message)[2], GENERAL_TO);
}

}  // namespace
}  // namespace mivo_ptp
