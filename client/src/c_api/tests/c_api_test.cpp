// The C API of mivo_ptp.h against the C++ code it wraps: the same frames,
// records, errors and offsets from streams cut into pieces; the snprintf-like
// size contracts of the encoders and texts; the process handle.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "mivo_ptp.h"
#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/ptp.hpp"
#include "mivo_ptp/records.hpp"
#include "wire/tests/test_bytes.hpp"

namespace mivo_ptp {
namespace {

using testing::hex;
using testing::random_pieces;
using Bytes = std::vector<std::uint8_t>;

// Runs the C functions beside the C++ ones on the same input and compares the results, so most
// expected values come from the C++ side and not from written figures. Streams are built with the
// C++ encoders, cut into pieces and fed to a C decoder; what comes out is turned back into C++
// types for the comparison. The decoder calls follow one order: feed, next until it stops giving
// 1, then finish at the end of the stream. The two handle structs own their decoder and free it
// when the test leaves its scope.
struct FrameDecoderHandle {
    mivo_ptp_frame_decoder* d = mivo_ptp_frame_decoder_new();
    ~FrameDecoderHandle() { mivo_ptp_frame_decoder_free(d); }
};
// A failed ASSERT returns from the middle of a test, and the destructor frees the decoder on that
// path too. A copy would free the same decoder twice, so a handle stays where it was made.
struct RecordDecoderHandle {
    mivo_ptp_record_decoder* d = mivo_ptp_record_decoder_new();
    ~RecordDecoderHandle() { mivo_ptp_record_decoder_free(d); }
};

// The C frame back in C++ form, to compare with what was encoded.
Frame from_c(const mivo_ptp_frame& f) {
    switch (f.type) {
        case MIVO_PTP_CLOCK_ID: {
            ClockIdFrame c;
            // The C struct holds the identity as a plain array, which cannot be assigned to a
            // std::array; hence the copy of its eight bytes.
            std::memcpy(c.clock_identity.data(), f.clock_identity, 8);
            return c;
        }
        case MIVO_PTP_SEND_TIME_ACK:
            return SendTimeAckFrame{f.send_time, f.message_type, f.domain_number, f.sequence_id};
        default:
            // The default branch takes the packets: the general type sets the flag, and any other
            // value gives false. A wrong type therefore shows up as a difference from the frame
            // that was sent. The message is copied into a vector, so the result does not depend on
            // the memory behind `f.message` when the decoder goes on.
            return PacketFrame{f.type == MIVO_PTP_GENERAL, f.interface_index, f.timestamp,
                               Bytes(f.message, f.message + f.message_size)};
    }
}

TEST(CFrameDecoder, GivesTheFramesOfAStreamInAnyPieces) {
    // Covers the three frame kinds and both values of the packet flag. The first timestamp has
    // eight different bytes, so a lost or swapped byte changes the value.
    std::vector<Frame> sent{ClockIdFrame{{1, 2, 3, 4, 5, 6, 7, 8}},
                            PacketFrame{false, 3, 0x0102030405060708, testing::filled(44)},
                            PacketFrame{true, 0, 9, testing::filled(64, 7)},
                            SendTimeAckFrame{123456789, PTP_DELAY_REQ, 4, 0xBEEF}};
    Bytes stream;
    for (const Frame& f : sent) stream = testing::concat({stream, encode_frame(f)});
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        // A new decoder for each seed: the stream starts again at its first byte, and bytes left
        // over from the previous round would shift the frames.
        FrameDecoderHandle h;
        std::vector<Frame> got;
        for (std::span<const std::uint8_t> piece : random_pieces(stream, seed)) {
            ASSERT_EQ(mivo_ptp_frame_decoder_feed(h.d, piece.data(), piece.size()), 0);
            // A piece may end inside a frame or complete several, so the decoder is emptied after
            // each feed. Each frame is converted before the next call overwrites `f`.
            mivo_ptp_frame f;
            while (mivo_ptp_frame_decoder_next(h.d, &f) == 1) got.push_back(from_c(f));
        }
        EXPECT_EQ(got, sent);
        // The stream ends on a frame boundary, so nothing is left half read. The next check passes
        // a null offset, which is allowed, and expects a null text as the sign of no error.
        EXPECT_EQ(mivo_ptp_frame_decoder_finish(h.d), 0);
        EXPECT_EQ(mivo_ptp_frame_decoder_error(h.d, nullptr), nullptr);
    }
}

// The expected error is taken from the C++ decoder by running it over the same bytes. In the first
// and third case a good CLOCK_ID frame of 2 + 1 + 8 = 11 bytes comes first, so an offset counted
// from the bad frame instead of the stream would differ. The third promises 12 bytes after the
// type and brings two.
TEST(CFrameDecoder, ReportsTheErrorAndOffsetOfTheCppDecoderForGood) {
    struct Case {
        const char* name;
        Bytes stream;
        bool at_end;  // the error comes from finish()
    } cases[] = {
        {"unknown type after a frame", hex("0008 02 0102030405060708 0001 09 00"), false},
        {"CLOCK_ID of the wrong size", hex("0007 02 01020304050607"), false},
        {"frame cut at end of stream", hex("0008 02 0102030405060708 000C 03 0102"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder cpp;
        cpp.feed(c.stream);
        // Two ways out: an error makes the expected false and ends the loop, and an empty
        // optional, meaning that more bytes are needed, breaks it.
        while (std::expected<std::optional<Frame>, DecodeError> r = cpp.next()) {
            if (!*r) break;
        }
        // After a decoding error the decoder keeps it, so a further next() gives it again. The cut
        // frame is no error until finish() says that no more bytes will come.
        DecodeError want = c.at_end ? cpp.finish().error() : cpp.next().error();

        FrameDecoderHandle h;
        mivo_ptp_frame_decoder_feed(h.d, c.stream.data(), c.stream.size());
        mivo_ptp_frame f;
        int got = 0;
        while ((got = mivo_ptp_frame_decoder_next(h.d, &f)) == 1) {
        }
        EXPECT_EQ(got, c.at_end ? 0 : -1);
        // Expected in each of the cases: finish either finds the cut frame itself or repeats the
        // failure that next has already met.
        EXPECT_EQ(mivo_ptp_frame_decoder_finish(h.d), -1);
        // No stream here is as long as 99 bytes, so this value left in place would show that the
        // call did not write the offset.
        std::uint64_t offset = 99;
        const char* text = mivo_ptp_frame_decoder_error(h.d, &offset);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(DecodeError(text, offset), want);
        // The error lasts. For the cut frame this call gave 0 before finish, and now it gives -1
        // as well.
        EXPECT_EQ(mivo_ptp_frame_decoder_next(h.d, &f), -1);
    }
}

TEST(CRecordDecoder, GivesRecordsWithSizedTextsAndTheCppDecodersErrors) {
    // The text has a zero byte in the middle. Code that measured it with strlen would give "a" and
    // lose the rest, so the comparison below has to go by the sizes.
    LogRecord sent{LEVEL_WARN, "helpers/ptp/net.cpp", "mivo_ptp_helper::net", 42,
                   std::string("a\0b", 3)};
    Bytes stream = encode_log_record(sent);
    RecordDecoderHandle h;
    for (std::span<const std::uint8_t> piece : random_pieces(stream, 5, 3)) {
        mivo_ptp_record_decoder_feed(h.d, piece.data(), piece.size());
    }
    mivo_ptp_record r;
    ASSERT_EQ(mivo_ptp_record_decoder_next(h.d, &r), 1);
    EXPECT_EQ(LogRecord(r.level, std::string(r.file, r.file_size),
                        std::string(r.module_path, r.module_path_size), r.line,
                        std::string(r.text, r.text_size)),
              sent);
    // A terminator follows the sized text, although it is not counted in text_size.
    EXPECT_EQ(r.text[r.text_size], '\0');
    EXPECT_STREQ(mivo_ptp_level_name(r.level), "WARN");
    EXPECT_STREQ(mivo_ptp_level_name(3), "UNKNOWN");

    Bytes bad = hex("0009 03 0000 0000 00000000");  // level 3 does not exist
    RecordDecoder cpp;
    // The C++ decoder gets the good record first, as the C one did above, because the offsets
    // count from the start of the whole stream.
    cpp.feed(stream);
    cpp.feed(bad);
    ASSERT_TRUE(cpp.next().has_value());
    DecodeError want = cpp.next().error();
    mivo_ptp_record_decoder_feed(h.d, bad.data(), bad.size());
    EXPECT_EQ(mivo_ptp_record_decoder_next(h.d, &r), -1);
    std::uint64_t offset = 0;
    const char* text = mivo_ptp_record_decoder_error(h.d, &offset);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(DecodeError(text, offset), want);
    // The offset names the first byte of the bad record, not the level byte two bytes further on
    // that makes it bad.
    EXPECT_EQ(offset, stream.size());
}

TEST(CEncoders, PacketFrameSizeQueryThenTheCppEncodersBytes) {
    Bytes message = testing::filled(44);
    std::size_t need = mivo_ptp_encode_packet_frame(1, 2, 3, message.data(), message.size(), nullptr, 0);
    // The 12 bytes are two for the length, one for the type, one for the interface index and eight
    // for the timestamp.
    EXPECT_EQ(need, 12 + message.size());
    // One byte too short and filled with a pattern. The encoder has to return the needed size and
    // leave the buffer alone; it does not write a part, as the text functions do.
    Bytes out(need - 1, 0xEE);
    EXPECT_EQ(mivo_ptp_encode_packet_frame(1, 2, 3, message.data(), message.size(), out.data(), out.size()),
              need);
    EXPECT_EQ(out, Bytes(need - 1, 0xEE)) << "written although too small";
    out.assign(need, 0);
    EXPECT_EQ(mivo_ptp_encode_packet_frame(1, 2, 3, message.data(), message.size(), out.data(), out.size()),
              need);
    EXPECT_EQ(out, encode_packet_frame(true, 2, 3, message));

    // The largest message that fits. The 16-bit length counts the index, the timestamp and the
    // message: 1 + 8 + 65526 = 65535. With the length and type bytes the frame has 65538.
    Bytes largest(65526);
    EXPECT_EQ(mivo_ptp_encode_packet_frame(0, 0, 0, largest.data(), largest.size(), nullptr, 0), 65538u);
    // One byte more would need a length of 65536, which 16 bits cannot hold, so the size returned
    // is 0.
    Bytes too_long(65527);
    EXPECT_EQ(mivo_ptp_encode_packet_frame(0, 0, 0, too_long.data(), too_long.size(), nullptr, 0), 0u);
}

TEST(CEncoders, DelayReqIsTheCppBuildersMessage) {
    ClockIdentity id{0, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
    std::uint8_t out[MIVO_PTP_DELAY_REQ_SIZE];
    mivo_ptp_build_delay_req(id.data(), 1, 7, 24, out);
    // Comparing vectors checks the length too: MIVO_PTP_DELAY_REQ_SIZE has to equal the size of
    // the message that the C++ builder makes.
    EXPECT_EQ(Bytes(out, out + sizeof out), build_delay_req(id, 1, 7, 24, {}));
}

TEST(CHelper, SpawnsWaitsAndDescribesTheExit) {
    const char* argv[] = {MIVO_FAKE_HELPER, "out=000802", "exit=3", nullptr};
    char error[128] = "";
    mivo_ptp_helper* h = mivo_ptp_spawn(argv, error, sizeof error);
    ASSERT_NE(h, nullptr) << error;
    EXPECT_GT(mivo_ptp_helper_pid(h), 0);
    for (int fd : {mivo_ptp_helper_stdin_fd(h), mivo_ptp_helper_stdout_fd(h), mivo_ptp_helper_stderr_fd(h)}) {
        EXPECT_GE(fd, 0);
    }
    mivo_ptp_exit exit_info{};
    // Waiting comes before the write further down: once the child has ended, nothing reads its
    // stdin pipe and the write has to fail.
    ASSERT_EQ(mivo_ptp_helper_wait(h, 5000, &exit_info), 1);
    EXPECT_EQ(exit_info.exited, 1);
    EXPECT_EQ(exit_info.code, 3);
    char text[64];
    std::size_t length = mivo_ptp_exit_describe(&exit_info, text, sizeof text);
    EXPECT_STREQ(text, "exited with status 3");
    EXPECT_EQ(length, std::strlen(text));
    // Eight bytes hold seven characters and the terminator, hence "exited " with its blank. The
    // return value is still the full length of 20, by which a caller sees that the text was cut.
    char small[8];
    EXPECT_EQ(mivo_ptp_exit_describe(&exit_info, small, sizeof small), length);
    EXPECT_STREQ(small, "exited ");
    std::uint8_t byte = 0;
    // Writing to a pipe without a reader raises SIGPIPE by default, which would end the test
    // program. The call has to come back with -1 and the system's text instead.
    EXPECT_EQ(mivo_ptp_helper_write(h, &byte, 1, 100, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("Broken pipe"), std::string::npos) << error;
    mivo_ptp_helper_close_stdin(h);
    EXPECT_EQ(mivo_ptp_helper_stdin_fd(h), -1);
    mivo_ptp_helper_free(h);
}

TEST(CHelper, SpawnFailureIsATextCutToTheBuffer) {
    const char* argv[] = {"/nonexistent/helper", nullptr};
    char error[256] = "";
    EXPECT_EQ(mivo_ptp_spawn(argv, error, sizeof error), nullptr);
    EXPECT_NE(std::string(error).find("/nonexistent/helper"), std::string::npos) << error;
    // Room for three characters and the terminator: a longer message must be cut so that it still
    // ends inside the buffer.
    char tiny[4] = "xyz";
    EXPECT_EQ(mivo_ptp_spawn(argv, tiny, sizeof tiny), nullptr);
    EXPECT_EQ(std::strlen(tiny), 3u);
    // The error text is optional; without a buffer the failure shows in the null result alone. An
    // argv that holds no program name is refused as well.
    EXPECT_EQ(mivo_ptp_spawn(argv, nullptr, 0), nullptr);
    const char* empty[] = {nullptr};
    EXPECT_EQ(mivo_ptp_spawn(empty, error, sizeof error), nullptr);
}


TEST(CPtp, NamesMessageTypesAsTheCppDoes) {
    // The message type is a four-bit field in PTP, so 0 to 15 covers each value it can take, those
    // without a message of their own included.
    for (int type = 0; type < 16; ++type) {
        SCOPED_TRACE(type);
        EXPECT_EQ(std::string(mivo_ptp_message_type_name(static_cast<std::uint8_t>(type))),
                  std::string(message_type_name(static_cast<std::uint8_t>(type))));
    }
    EXPECT_STREQ(mivo_ptp_message_type_name(PTP_ANNOUNCE), "ANNOUNCE");
}

TEST(CPtp, ReadsTheHeaderIntoAStructOfItsStatedSize) {
    PtpHeader h = make_header(PTP_DELAY_RESP, {clock_identity_from_u64(0x0011223344556677), 3}, 513, 24);
    h.transport_specific = 1;
    h.flag_field = 0x0208;
    // PTP counts the correction in nanoseconds times 65536, so this is -5 ns, or -327680. The
    // negative value shows whether the sign survives the reading, as the -3 below does for a
    // single byte.
    h.correction_field = -(std::int64_t{5} << 16);
    h.log_message_interval = -3;
    Bytes message = build_message(h, Bytes(20, 0));
    mivo_ptp_header out{};
    // Must be set before the call, since it tells the library how far it may write.
    out.struct_size = sizeof out;
    ASSERT_EQ(mivo_ptp_read_header(message.data(), message.size(), &out), 0);
    EXPECT_EQ(out.struct_size, sizeof out);
    EXPECT_EQ(out.transport_specific, 1);
    EXPECT_EQ(out.message_type, PTP_DELAY_RESP);
    EXPECT_EQ(out.version, 2);
    EXPECT_EQ(out.message_length, h.message_length);
    EXPECT_EQ(out.domain_number, 24);
    EXPECT_EQ(out.flag_field, 0x0208);
    EXPECT_EQ(out.correction_field, h.correction_field);
    EXPECT_EQ(clock_identity_to_u64(std::to_array(out.source_clock_identity)), 0x0011223344556677u);
    EXPECT_EQ(out.source_port_number, 3);
    EXPECT_EQ(out.sequence_id, 513);
    EXPECT_EQ(out.control_field, h.control_field);
    EXPECT_EQ(out.log_message_interval, -3);

    // An older caller's shorter struct: only its fields are written.
    struct {
        mivo_ptp_header header;
        unsigned char guard[8];
    } older{};
    std::memset(&older, 0xAB, sizeof older);
    // This size ends at offset 12, just before message_length. The type at offset 9 is written,
    // while message_length and the guard keep their 0xAB bytes.
    older.header.struct_size = offsetof(mivo_ptp_header, message_length);
    ASSERT_EQ(mivo_ptp_read_header(message.data(), message.size(), &older.header), 0);
    EXPECT_EQ(older.header.message_type, PTP_DELAY_RESP);
    EXPECT_EQ(older.header.message_length, 0xABAB);
    EXPECT_EQ(older.guard[0], 0xAB);

    // One byte less than the 34 bytes of a PTP header.
    Bytes short_message(message.begin(), message.begin() + 33);
    EXPECT_EQ(mivo_ptp_read_header(short_message.data(), short_message.size(), &out), -1);
    out.struct_size = 0;
    EXPECT_EQ(mivo_ptp_read_header(message.data(), message.size(), &out), -1);
    EXPECT_EQ(mivo_ptp_read_header(message.data(), message.size(), nullptr), -1);
}

TEST(CPtp, ReadsTheTimestamp) {
    // PTP seconds are 48 bits wide. This value uses the upper 16, so a reader that took just 32
    // bits would lose 0x1234. The nanoseconds are the largest value below a full second.
    Bytes sync = build_sync(clock_identity_from_u64(1), 1, 0, 0, {0x0000123456789ABC, 999'999'999});
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    ASSERT_EQ(mivo_ptp_read_timestamp(sync.data(), sync.size(), &seconds, &nanoseconds), 0);
    EXPECT_EQ(seconds, 0x0000123456789ABCu);
    EXPECT_EQ(nanoseconds, 999'999'999u);
    // The timestamp takes ten bytes after the 34 of the header, so 44 are needed and 43 are
    // refused.
    EXPECT_EQ(mivo_ptp_read_timestamp(sync.data(), 43, &seconds, &nanoseconds), -1);
}

TEST(CPtp, FormatsAClockIdentityLikeSnprintf) {
    const std::uint8_t id[8] = {0x00, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
    char text[MIVO_PTP_CLOCK_IDENTITY_TEXT_SIZE];
    // Six, four and six digits with two dots make 18, and the terminator is not counted. The short
    // buffer and the null one below get the same answer.
    EXPECT_EQ(mivo_ptp_format_clock_identity(id, text, sizeof text), 18u);
    EXPECT_STREQ(text, "001122.fffe.334455");
    char cut[7];
    EXPECT_EQ(mivo_ptp_format_clock_identity(id, cut, sizeof cut), 18u);
    EXPECT_STREQ(cut, "001122");
    EXPECT_EQ(mivo_ptp_format_clock_identity(id, nullptr, 0), 18u);
}

}  // namespace
}  // namespace mivo_ptp

namespace mivo_ptp {
namespace {

// Every lower-level function given a NULL where a handle or buffer must
// be: refused as it fails (its result below), errno EINVAL, no crash.
TEST(CNullArguments, AreRefusedWithEinvalEverywhere) {
    // One table serves functions of different result types: each call is wrapped to give a long
    // long, and pointer results are reduced to whether they are null.
    struct Case {
        const char* name;
        long long (*call)();
        long long want;
    };
    FrameDecoderHandle frames;
    RecordDecoderHandle records;
    // A lambda converts to the plain function pointer in Case only if it captures nothing.
    // Variables with static storage can be used without a capture, which is why the handles and
    // buffers are static.
    static mivo_ptp_frame_decoder* frame_decoder = frames.d;
    static mivo_ptp_record_decoder* record_decoder = records.d;
    static const std::uint8_t id[8] = {};
    static std::uint8_t out[64];
    static char text[32];
    const Case cases[] = {
        {"spawn", [] { return (long long)(mivo_ptp_spawn(nullptr, text, sizeof text) != nullptr); }, 0},
        {"helper_pid", [] { return (long long)mivo_ptp_helper_pid(nullptr); }, -1},
        {"helper_stdin_fd", [] { return (long long)mivo_ptp_helper_stdin_fd(nullptr); }, -1},
        {"helper_stdout_fd", [] { return (long long)mivo_ptp_helper_stdout_fd(nullptr); }, -1},
        {"helper_stderr_fd", [] { return (long long)mivo_ptp_helper_stderr_fd(nullptr); }, -1},
        {"helper_write", [] { return (long long)mivo_ptp_helper_write(nullptr, out, 1, 0, text, sizeof text); }, -1},
        {"helper_wait", [] { return (long long)mivo_ptp_helper_wait(nullptr, 0, nullptr); }, -1},
        {"exit_describe", [] { return (long long)mivo_ptp_exit_describe(nullptr, text, sizeof text); }, 0},
        {"frame_decoder_feed", [] { return (long long)mivo_ptp_frame_decoder_feed(nullptr, out, 1); }, -1},
        {"frame_decoder_feed bytes", [] { return (long long)mivo_ptp_frame_decoder_feed(frame_decoder, nullptr, 1); }, -1},
        {"frame_decoder_next", [] { mivo_ptp_frame f; return (long long)mivo_ptp_frame_decoder_next(nullptr, &f); }, -1},
        {"frame_decoder_next frame", [] { return (long long)mivo_ptp_frame_decoder_next(frame_decoder, nullptr); }, -1},
        {"frame_decoder_finish", [] { return (long long)mivo_ptp_frame_decoder_finish(nullptr); }, -1},
        {"frame_decoder_error", [] { return (long long)(mivo_ptp_frame_decoder_error(nullptr, nullptr) != nullptr); }, 0},
        {"record_decoder_feed", [] { return (long long)mivo_ptp_record_decoder_feed(nullptr, out, 1); }, -1},
        {"record_decoder_feed bytes", [] { return (long long)mivo_ptp_record_decoder_feed(record_decoder, nullptr, 1); }, -1},
        {"record_decoder_next", [] { mivo_ptp_record r; return (long long)mivo_ptp_record_decoder_next(nullptr, &r); }, -1},
        {"record_decoder_next record", [] { return (long long)mivo_ptp_record_decoder_next(record_decoder, nullptr); }, -1},
        {"record_decoder_finish", [] { return (long long)mivo_ptp_record_decoder_finish(nullptr); }, -1},
        {"record_decoder_error", [] { return (long long)(mivo_ptp_record_decoder_error(nullptr, nullptr) != nullptr); }, 0},
        {"encode_packet_frame message", [] { return (long long)mivo_ptp_encode_packet_frame(0, 0, 0, nullptr, 44, out, sizeof out); }, 0},
        {"encode_packet_frame out", [] { return (long long)mivo_ptp_encode_packet_frame(0, 0, 0, out, 44, nullptr, 100); }, 0},
        {"build_delay_req identity", [] { return (long long)mivo_ptp_build_delay_req(nullptr, 1, 0, 0, out); }, -1},
        {"build_delay_req out", [] { return (long long)mivo_ptp_build_delay_req(id, 1, 0, 0, nullptr); }, -1},
        {"format_clock_identity", [] { return (long long)mivo_ptp_format_clock_identity(nullptr, text, sizeof text); }, 0},
        {"format_port_identity", [] { return (long long)mivo_ptp_format_port_identity(nullptr, 1, text, sizeof text); }, 0},
        {"read_header", [] { return (long long)mivo_ptp_read_header(out, 44, nullptr); }, -1},
        {"read_timestamp", [] { return (long long)mivo_ptp_read_timestamp(nullptr, 44, nullptr, nullptr); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row; otherwise the EINVAL left by the row before would satisfy the
        // check below.
        errno = 0;
        std::strcpy(text, "untouched");
        EXPECT_EQ(c.call(), c.want);
        EXPECT_EQ(errno, EINVAL);
    }
    // The size query of the encoder still works without a buffer, and the
    // decoders refused above still decode.
    EXPECT_EQ(mivo_ptp_encode_packet_frame(0, 0, 0, out, 44, nullptr, 0), 56u);
    // A refused argument is not a decoding error: the decoder that was given null bytes and a null
    // frame above still takes a stream, whereas malformed input would have stopped it for good.
    Bytes stream = encode_frame(ClockIdFrame{{1, 2, 3, 4, 5, 6, 7, 8}});
    ASSERT_EQ(mivo_ptp_frame_decoder_feed(frames.d, stream.data(), stream.size()), 0);
    mivo_ptp_frame f;
    EXPECT_EQ(mivo_ptp_frame_decoder_next(frames.d, &f), 1);
    mivo_ptp_helper_close_stdin(nullptr);
}

}  // namespace
}  // namespace mivo_ptp
