/*
 * Checks the bytes written by the frame encoders against hex strings worked out by hand, then
 * sends encoded frames through FrameDecoder to show that both sides agree. The encoders are tried
 * beyond the sizes the decoder accepts, since the limit tested here is that of the two-byte size
 * field.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "mivo_ptp/frames.hpp"
#include "wire/tests/test_bytes.hpp"

namespace mivo_ptp {
namespace {

using testing::concat;
using testing::filled;
using testing::hex;
using testing::to_hex;

TEST(EncodePacketFrame, WritesSizeTypeInterfaceTimestampAndMessageBigEndian) {
    std::vector<std::uint8_t> message = filled(34, 0xA0);
    struct Case {
        const char* name;
        bool general;
        std::string header;
    };
    // 0x2B is 43: one interface byte, eight timestamp bytes and the 34-byte message. The two cases
    // differ in the type byte alone.
    const Case cases[] = {
        {"EVENT", false, "002B 00 05 0102030405060708"},
        {"GENERAL", true, "002B 01 05 0102030405060708"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> frame =
            encode_packet_frame(c.general, 5, 0x0102030405060708, message);
        EXPECT_EQ(to_hex(frame), to_hex(concat({hex(c.header), message})));
    }
}

TEST(EncodePacketFrame, SizeCountsTheNineFieldBytesAndTheMessage) {
    // The empty message and those of 8195 and 8196 bytes lie outside the decoder's 43..8201 but
    // are encoded all the same. The 12 bytes in front are two for the size, one for the type and
    // nine for the fields.
    for (std::size_t m : {0u, 34u, 44u, 8195u, 8196u}) {
        SCOPED_TRACE(m);
        std::vector<std::uint8_t> frame = encode_packet_frame(false, 0, 0, filled(m));
        ASSERT_EQ(frame.size(), 12 + m);
        EXPECT_EQ((frame[0] << 8) | frame[1], static_cast<int>(9 + m));
    }
}

TEST(EncodePacketFrame, RefusesAMessageTheSizeFieldCannotHold) {
    // 65526 + 9 = 65535 just fits in 16 bits; one byte more makes 65536.
    EXPECT_NO_THROW(encode_packet_frame(false, 0, 0, filled(65526)));
    EXPECT_THROW(encode_packet_frame(false, 0, 0, filled(65527)), std::length_error);
}

TEST(EncodeRawFrame, KeepsASizeFieldThatDisagreesWithTheBody) {
    // The size says 0x2001 while two body bytes follow, and type 200 (0xc8) is one the decoder
    // does not know. Both are written as given.
    EXPECT_EQ(to_hex(encode_raw_frame(0x2001, 200, hex("AABB"))), "2001c8aabb");
    EXPECT_EQ(to_hex(encode_raw_frame(0, 2, {})), "000002");
}

TEST(EncodeFrame, WritesTheHelpersOutputFramesExactly) {
    EXPECT_EQ(to_hex(encode_frame(ClockIdFrame{{1, 2, 3, 4, 5, 6, 7, 8}})),
              "0008020102030405060708");
    EXPECT_EQ(to_hex(encode_frame(SendTimeAckFrame{0x1122334455667788, 1, 127, 0x0102})),
              "000c031122334455667788017f0102");
}

TEST(EncodeFrame, RoundTripsThroughTheDecoder) {
    // The values sit at the ends of their ranges, and the messages of 34 and 8192 bytes are the
    // shortest and longest the decoder takes.
    const std::vector<Frame> frames = {
        ClockIdFrame{{0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0}},
        SendTimeAckFrame{~0ull, 15, 255, 0xFFFF},
        PacketFrame{false, 0, 0, filled(34)},
        PacketFrame{true, 7, 1ull << 63, filled(8192, 9)},
    };
    FrameDecoder decoder;
    // The whole stream is queued before the first next(), so each call has to stop exactly at its
    // frame's end.
    for (const Frame& frame : frames) decoder.feed(encode_frame(frame));
    for (const Frame& frame : frames) {
        SCOPED_TRACE(describe(frame));
        std::expected<std::optional<Frame>, DecodeError> got = decoder.next();
        ASSERT_TRUE(got.has_value()) << got.error().describe();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, frame);
    }
    EXPECT_EQ(decoder.buffered(), 0u);
}

}  // namespace
}  // namespace mivo_ptp
