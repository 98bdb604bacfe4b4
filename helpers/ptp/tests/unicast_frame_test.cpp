// The frames of --unicast: the head of EVENT_FROM/GENERAL_FROM, and the
// checks of EVENT_TO/GENERAL_TO read from standard input, which are frames
// of the channel only in that mode.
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

Bytes of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(UnicastFrameAssembly, FromHeadCarriesTheSenderAndTheFlags) {
    struct Case {
        const char* name;
        io::SocketType socket;
        std::uint8_t flags;
        std::size_t size;
        Bytes want;
    };
    // The length field is big-endian and leaves out itself and the type byte. It counts index 1,
    // timestamp 8, sender 4, flags 1 and the message: 14 + 44 = 58 = 0x003A, and 0x200E is 14 +
    // 8192. The head holds 17 bytes and none of the message.
    const Case cases[] = {
        {"event, unicast, a 44-byte SYNC", io::SocketType::EventSocket, FROM_FLAG_UNICAST, 44,
         {0x00, 0x3A, 0x04, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 192, 168, 1, 20, 0x01}},
        {"general, group, the largest datagram", io::SocketType::GeneralSocket, 0, SOCKET_BUFFER_SIZE,
         {0x20, 0x0E, 0x05, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 192, 168, 1, 20, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<std::uint8_t, FROM_FRAME_HEAD_SIZE> head{};
        EXPECT_EQ(of(assemble_from_frame_head(head, c.socket, 2, 0x0102030405060708, net::Ipv4Addr{{192, 168, 1, 20}},
                                              c.flags, c.size)),
                  c.want);
    }
}

TEST(UnicastFrameAssemblyDeathTest, ADatagramBeyondTheReceiveBufferIsFatal) {
    // The threadsafe style runs the test binary again for the child instead of going on from a
    // fork. The empty pattern matches any output, so just the death is checked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::array<std::uint8_t, FROM_FRAME_HEAD_SIZE> head{};
    EXPECT_DEATH((void)assemble_from_frame_head(head, io::SocketType::EventSocket, 0, 0, net::Ipv4Addr{}, 0,
                                                SOCKET_BUFFER_SIZE + 1),
                 "");
}

// A frame of `size` body bytes: index, timestamp 0x0102, the destination
// 10.0.0.2, then counting bytes.
Bytes to_frame(std::uint16_t size, std::uint8_t type, std::uint8_t index = 0) {
    Bytes f = {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), type, index,
               0, 0, 0, 0, 0, 0, 0x01, 0x02, 10, 0, 0, 2};
    // Each byte added here holds its own offset, modulo 256, starting at 16, so a test can tell
    // from a value where a slice began. The list above is already 16 bytes long; the resize cuts
    // it for sizes under 13.
    while (f.size() < FRAME_HEADER_SIZE + size) {
        f.push_back(static_cast<std::uint8_t>(f.size()));
    }
    f.resize(FRAME_HEADER_SIZE + size);
    return f;
}

TEST(UnicastStdinFrame, SplitsTheDestinationFromTheMessage) {
    struct Case {
        const char* name;
        std::uint8_t type;
        std::uint16_t size;
        FrameType want_type;
        bool event;
    };
    // The fixed part of a body is index 1 + timestamp 8 + destination 4 = 13 bytes, so 47 leaves
    // 34 for the message, the length of a PTP header, and 8204 leaves 8191.
    const Case cases[] = {
        {"EVENT_TO, the shortest", 6, 47, FrameType::EVENT_TO, true},
        {"GENERAL_TO, the largest body", 7, 8204, FrameType::GENERAL_TO, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Index 1 is the highest one allowed, as read_stdin_frame is told of two interfaces.
        StdinPipe in(to_frame(c.size, c.type, 1));
        std::array<std::uint8_t, STDIO_BUFFER_SIZE> buf{};
        Result<std::optional<StdinFrame>> r = read_stdin_frame(io::imp::Stdin(in.r), buf, 2, true);
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(r->has_value());
        const StdinFrame& s = **r;
        EXPECT_EQ(s.type, c.want_type);
        EXPECT_EQ(is_event_frame(s.type), c.event);
        EXPECT_EQ(s.interface_index, 1);
        EXPECT_EQ(s.timestamp, 0x0102u);
        EXPECT_EQ(s.destination, (net::Ipv4Addr{{10, 0, 0, 2}}));
        ASSERT_EQ(s.ptp_message.size(), c.size - 13u);
        // The message begins right after the destination, at offset 3 + 13 = 16, where to_frame
        // wrote the value 16.
        EXPECT_EQ(s.ptp_message[0], FRAME_HEADER_SIZE + 13);
    }
}

TEST(UnicastStdinFrame, PlainFramesKeepNoDestinationInUnicastMode) {
    // A plain body has 9 fixed bytes, index and timestamp, so 43 leaves 34 for the message. The
    // type decides on a destination, not the mode: read like an EVENT_TO, this frame would lose 4
    // bytes of its message to an address.
    Bytes f = {0x00, 0x2B, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 9};
    f.resize(FRAME_HEADER_SIZE + 43, 0x40);
    StdinPipe in(f);
    std::array<std::uint8_t, STDIO_BUFFER_SIZE> buf{};
    Result<std::optional<StdinFrame>> r = read_stdin_frame(io::imp::Stdin(in.r), buf, 1, true);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->type, FrameType::EVENT);
    EXPECT_FALSE((*r)->destination.has_value());
    EXPECT_EQ((*r)->ptp_message.size(), 34u);
}

TEST(UnicastStdinFrame, TooShortABodyIsFatalAndOtherModesDropTheFrames) {
    {
        // 46 is one below the shortest body. The outcome is a failed Result, unlike the rows
        // below, which succeed with an empty optional after one warning.
        StdinPipe in(to_frame(46, 6));
        std::array<std::uint8_t, STDIO_BUFFER_SIZE> buf{};
        Result<std::optional<StdinFrame>> r = read_stdin_frame(io::imp::Stdin(in.r), buf, 1, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "Invalid packet body size\n");
    }
    struct Case {
        const char* name;
        Bytes dropped;
        bool unicast;
        const char* warning;
    };
    // The type is judged before the size: type 7 with 20 bytes gets the warning, not the fatal
    // size error. In the index row there is one interface, so 0 is the only valid index.
    const Case cases[] = {
        {"EVENT_TO without --unicast", to_frame(47, 6), false, "Unexpected stdin message type 6"},
        {"GENERAL_TO without --unicast, too short", to_frame(20, 7), false, "Unexpected stdin message type 7"},
        {"EVENT_FROM is the helper's", to_frame(48, 4), true, "Unexpected stdin message type 4"},
        {"type 8", to_frame(48, 8), true, "Unexpected stdin message type 8"},
        {"interface index", to_frame(47, 7, 1), true, "Unexpected stdin message interface index 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StdinPipe in(c.dropped);
        std::array<std::uint8_t, STDIO_BUFFER_SIZE> buf{};
        Result<std::optional<StdinFrame>> r;
        std::vector<testing::DecodedRecord> records = testing::capture_records(
            [&] { r = read_stdin_frame(io::imp::Stdin(in.r), buf, 1, c.unicast); });
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_value());
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text, c.warning);
    }
}

}  // namespace
}  // namespace mivo_ptp_helper
