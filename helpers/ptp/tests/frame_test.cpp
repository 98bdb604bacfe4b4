// Channel frames: assembly of every outgoing frame and the checks of a frame
// read from standard input, in their order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "frame.hpp"
#include "record_capture.hpp"
#include "stdin_pipe.hpp"

namespace mivo_ptp_helper {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies a frame out of the shared buffer, so that it can be compared with == (std::span has none)
// and outlives the next assembly into that buffer.
Bytes of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// The first two bytes are the body size, high byte first, and the third is the type. The size
// leaves out these three bytes: here it is 8, the length of the identity.
TEST(FrameAssembly, ClockIdFrame) {
    std::array<std::uint8_t, STDIO_BUFFER_SIZE> buf{};
    ClockIdentity id = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    EXPECT_EQ(of(assemble_clock_id_frame(buf, id)),
              (Bytes{0x00, 0x08, 0x02, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
}

// Size 0x0C is 12: eight bytes of time, one byte each for the arguments 1 and 0, and two for 258,
// which is 0x0102 high byte first.
TEST(FrameAssembly, SendTimeAckFrame) {
    std::array<std::uint8_t, STDIO_BUFFER_SIZE> buf{};
    EXPECT_EQ(of(assemble_send_time_ack_frame(buf, 0x0102030405060708, 1, 0, 258)),
              (Bytes{0x00, 0x0C, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0x00, 0x01, 0x02}));
}

// Size 0x35 is 53: one byte of interface index, eight of timestamp and the 44 of the datagram.
// With the three header bytes the frame has 56. The socket type decides the third byte, 0 for
// event and 1 for general.
TEST(FrameAssembly, PacketFramesCarryTheDatagramUnchanged) {
    std::array<std::uint8_t, STDIO_BUFFER_SIZE> buf{};
    Bytes datagram(44);
    for (std::size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<std::uint8_t>(i + 1);
    Bytes frame = of(assemble_packet_frame(buf, io::SocketType::EventSocket, 1, 0x1122334455667788, datagram));
    Bytes want = {0x00, 0x35, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    want.insert(want.end(), datagram.begin(), datagram.end());
    EXPECT_EQ(frame, want);

    Bytes general = of(assemble_packet_frame(buf, io::SocketType::GeneralSocket, 0, 0, datagram));
    EXPECT_EQ(general[2], 1);
    EXPECT_EQ(general.size(), 56u);
}

// Ties the two buffer constants together: a full datagram adds 1 + 8 bytes of index and timestamp
// to reach 8201, and 3 header bytes to reach 8204, the whole buffer. Raising SOCKET_BUFFER_SIZE
// alone would make this frame too large to assemble.
TEST(FrameAssembly, LargestDatagramFillsTheBuffer) {
    std::array<std::uint8_t, STDIO_BUFFER_SIZE> buf{};
    Bytes datagram(SOCKET_BUFFER_SIZE, 0xAB);
    Bytes frame = of(assemble_packet_frame(buf, io::SocketType::EventSocket, 0, 0, datagram));
    ASSERT_EQ(frame.size(), STDIO_BUFFER_SIZE);
    EXPECT_EQ((frame[0] << 8) | frame[1], 8201);
}

// Ten bytes are one short of the 11 that a clock identity frame needs, so the check is tried right
// at its edge. The threadsafe style runs each dying statement in a freshly started copy of the
// test program.
TEST(FrameAssemblyDeathTest, TooSmallBufferIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::array<std::uint8_t, 10> small{};
    ClockIdentity id{};
    EXPECT_DEATH((void)assemble_clock_id_frame(small, id), "");
    Bytes datagram(100);
    EXPECT_DEATH((void)assemble_packet_frame(small, io::SocketType::EventSocket, 0, 0, datagram), "");
}

// Builds a raw input frame whose size field and real body length can differ. By default they
// agree; frame(50, 0, 0, 20) announces 50 bytes but supplies 20, which makes the input end early.
// The first body byte is the interface index and the others hold their own position.
Bytes frame(std::uint16_t size, std::uint8_t type, std::uint8_t index = 0, std::size_t body_len = SIZE_MAX) {
    Bytes f = {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), type};
    std::size_t n = body_len == SIZE_MAX ? size : body_len;
    for (std::size_t i = 0; i < n; ++i) f.push_back(i == 0 ? index : static_cast<std::uint8_t>(i));
    return f;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Size 0x2B is 43: index, eight bytes of timestamp and a 34-byte message, the shortest body that
// is accepted. The last argument is the interface count, so with 2 the index 1 is the highest
// valid one.
TEST(StdinFrame, AcceptsAPacketFrameAndSplitsItsFields) {
    Bytes f = {0x00, 0x2B, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0x01, 0x02};
    for (int i = 0; i < 34; ++i) f.push_back(static_cast<std::uint8_t>(0x40 + i));
    StdinPipe in(f);
    std::array<std::uint8_t, STDIO_BUFFER_SIZE> buf{};
    Result<std::optional<StdinFrame>> r = read_stdin_frame(io::imp::Stdin(in.r), buf, 2);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value());
    const StdinFrame& s = **r;
    EXPECT_EQ(s.type, FrameType::GENERAL);
    EXPECT_EQ(s.size, 43);
    EXPECT_EQ(s.interface_index, 1);
    EXPECT_EQ(s.timestamp, 0x0102u);
    ASSERT_EQ(s.ptp_message.size(), 34u);
    EXPECT_EQ(s.ptp_message[0], 0x40);
    EXPECT_EQ(s.ptp_message[33], 0x40 + 33);
}

// The size limit applies to the body without its header, so a body of 8204 bytes, as long as the
// buffer, still passes. Taking off 9 bytes of index and timestamp leaves 8195 for the message.
TEST(StdinFrame, LargestBodyIsAccepted) {
    StdinPipe in(frame(8204, 0));
    std::array<std::uint8_t, STDIO_BUFFER_SIZE> buf{};
    Result<std::optional<StdinFrame>> r = read_stdin_frame(io::imp::Stdin(in.r), buf, 1);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->ptp_message.size(), 8195u);
}

// The sizes sit just past the limits: 8205 is one above the buffer and 42 one below 9 + 34. An
// input that ends before the first header byte is an error as well, not a quiet end.
TEST(StdinFrame, FatalOutcomes) {
    struct Case {
        const char* name;
        Bytes input;
        const char* want;
    };
    Case cases[] = {
        {"size above the buffer", frame(8205, 0), "Invalid packet size on stdin 8205\n"},
        {"largest size field", frame(65535, 0, 0, 0), "Invalid packet size on stdin 65535\n"},
        {"packet body below the PTP header", frame(42, 0), "Invalid packet body size\n"},
        {"end of input inside the header", Bytes{0x00, 0x2B},
         "Failed reading packet header from stdin\n\nCaused by:\n\n  failed to fill whole buffer\n"},
        {"end of input before any header byte", Bytes{},
         "Failed reading packet header from stdin\n\nCaused by:\n\n  failed to fill whole buffer\n"},
        {"end of input inside the body", frame(50, 0, 0, 20),
         "Failed reading packet body from stdin\n\nCaused by:\n\n  failed to fill whole buffer\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StdinPipe in(c.input);
        std::array<std::uint8_t, STDIO_BUFFER_SIZE> buf{};
        Result<std::optional<StdinFrame>> r = read_stdin_frame(io::imp::Stdin(in.r), buf, 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.want);
    }
}

// The frame announces 8205 bytes and brings 5. All 5 are still in the pipe afterwards, so the size
// is judged from the header alone, before anything could be written past the buffer.
TEST(StdinFrame, OversizeIsRejectedBeforeAnyBodyByteIsRead) {
    StdinPipe in(frame(8205, 0, 0, 5));
    std::array<std::uint8_t, STDIO_BUFFER_SIZE> buf{};
    ASSERT_FALSE(read_stdin_frame(io::imp::Stdin(in.r), buf, 1));
    EXPECT_EQ(in.rest().size(), 5u);
}

// A dropped frame is a success with an empty optional, unlike the errors above, and its body must
// still be consumed. Each case puts a valid frame behind the dropped one; leftover body bytes
// would be taken for its header. Size 42 with type 9 gives the type warning and not the body size
// error, which shows the order of the checks. With a count of 2, index 2 is the first invalid one.
TEST(StdinFrame, DroppedFramesWarnAndKeepTheStreamAligned) {
    struct Case {
        const char* name;
        Bytes dropped;
        const char* warning;
    };
    Case cases[] = {
        {"type 2", frame(12, 2), "Unexpected stdin message type 2"},
        {"type 3 of size 0", frame(0, 3), "Unexpected stdin message type 3"},
        {"type 200 of the largest size", frame(8204, 200), "Unexpected stdin message type 200"},
        {"type checked before size", frame(42, 9), "Unexpected stdin message type 9"},
        {"interface index equal to the count", frame(43, 0, 2), "Unexpected stdin message interface index 2"},
        {"interface index 255", frame(43, 1, 255), "Unexpected stdin message interface index 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StdinPipe in(concat(c.dropped, frame(43, 0, 1)));
        std::array<std::uint8_t, STDIO_BUFFER_SIZE> buf{};
        // Declared outside the lambda because the read has to run inside the capture while its
        // result is checked after it.
        Result<std::optional<StdinFrame>> first;
        std::vector<testing::DecodedRecord> records = testing::capture_records(
            [&] { first = read_stdin_frame(io::imp::Stdin(in.r), buf, 2); });
        ASSERT_TRUE(first);
        EXPECT_FALSE(first->has_value());
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 2);
        EXPECT_EQ(records[0].module_path, "mivo_ptp_helper");
        EXPECT_EQ(records[0].text, c.warning);

        Result<std::optional<StdinFrame>> next = read_stdin_frame(io::imp::Stdin(in.r), buf, 2);
        ASSERT_TRUE(next);
        ASSERT_TRUE(next->has_value());
        EXPECT_EQ((*next)->interface_index, 1);
    }
}

}  // namespace
}  // namespace mivo_ptp_helper
