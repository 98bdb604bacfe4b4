// Log records: the exact layout, the cut at LOG_BUFFER_SIZE, and one write per
// record on descriptor 2.
#include <gtest/gtest.h>

#include <csignal>

#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "log.hpp"
#include "record_capture.hpp"

namespace mivo_ptp_helper {
namespace {

// Records are checked at two levels: build_record alone, through this helper, and log as a whole
// with descriptor 2 captured or broken. The helper returns just the bytes that build_record
// reports as used, so tests can compare sizes and contents directly. Expected bytes are written
// out by hand, so a change in field order, width or byte order shows up here. The text goes in as
// an argument of "{}", so braces inside it are not read as a format.
std::vector<std::uint8_t> record(LogLevel level, std::string_view file, std::string_view module,
                                 std::uint32_t line, std::string_view text) {
    std::array<std::uint8_t, LOG_BUFFER_SIZE> buf{};
    std::size_t n = build_record(buf, level, file, module, line, "{}", fmt::make_format_args(text));
    return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)};
}

TEST(LogRecord, MatchesTheFifteenByteExample) {
    std::vector<std::uint8_t> want = {0x00, 0x0D, 0x04, 0x00, 0x01, 0x61, 0x00, 0x01,
                                      0x6D, 0x00, 0x00, 0x00, 0x49, 0x68, 0x69};
    EXPECT_EQ(record(LogLevel::Info, "a", "m", 73, "hi"), want);
}

TEST(LogRecord, SizesAtTheEdgesOfTheBuffer) {
    const std::string file = "helpers/ptp/x.cpp";
    const std::string module = "mivo_ptp_helper";
    const std::size_t fixed = 11 + file.size() + module.size();
    struct Case {
        const char* name;
        std::size_t text_len;
        std::size_t want_size;
    };
    Case cases[] = {
        {"empty text", 0, fixed},
        {"fills the buffer exactly", LOG_BUFFER_SIZE - fixed, LOG_BUFFER_SIZE},
        {"one byte too long", LOG_BUFFER_SIZE - fixed + 1, LOG_BUFFER_SIZE},
        {"far too long", 3 * LOG_BUFFER_SIZE, LOG_BUFFER_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text(c.text_len, 'x');
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A running alphabet instead of one repeated letter, so text that is shifted or cut at
            // the wrong place does not compare equal.
            text[i] = static_cast<char>('a' + i % 26);
        }
        std::vector<std::uint8_t> r = record(LogLevel::Warn, file, module, 1, text);
        ASSERT_EQ(r.size(), c.want_size);
        // For a cut record the length field counts the bytes that were kept, not those that were
        // asked for.
        EXPECT_EQ((r[0] << 8) | r[1], static_cast<int>(c.want_size - 2));
        std::string got_text(r.begin() + static_cast<std::ptrdiff_t>(fixed), r.end());
        EXPECT_EQ(got_text, text.substr(0, c.want_size - fixed));
    }
}

TEST(LogRecord, CutMayFallInsideTheHeader) {
    // The file name alone is as long as the buffer, so the cut falls inside it, and module, line
    // and text drop out.
    std::string file(LOG_BUFFER_SIZE, 'f');
    std::vector<std::uint8_t> r = record(LogLevel::Error, file, "m", 1, "text");
    ASSERT_EQ(r.size(), LOG_BUFFER_SIZE);
    // 0x1FFE is 8190, the full buffer of 8192 bytes less the two of the length field.
    EXPECT_EQ(r[0], 0x1F);
    EXPECT_EQ(r[1], 0xFE);
    EXPECT_EQ(r[2], 1);
    EXPECT_EQ(r.back(), 'f');
}

TEST(LogRecord, LineFeedsTravelInsideOneRecord) {
    std::vector<std::uint8_t> r = record(LogLevel::Error, "a", "m", 2, "x\ny\n");
    EXPECT_EQ(std::string(r.end() - 4, r.end()), "x\ny\n");
}

using testing::capture_stderr;

TEST(Log, WritesOneRecordPerCallWithTheCallSite) {
    std::string out = capture_stderr([] {
        log(LogLevel::Trace, "f.cpp", "mod", 9, "n={} s={}", 5, "x");
        log(LogLevel::Debug, "g.cpp", "mod2", 10, "second");
    });
    // The explicit size 26 is needed because the literal starts with a zero byte and would
    // otherwise give an empty string. It is split before "f.cpp" because f is a hex digit and
    // would be read into \x05. The length field is 0x18 = 24 = 26 - 2.
    std::string first = std::string("\x00\x18\x07\x00\x05" "f.cpp" "\x00\x03" "mod" "\x00\x00\x00\x09" "n=5 s=x", 26);
    std::string second = std::string("\x00\x18\x05\x00\x05" "g.cpp" "\x00\x04" "mod2" "\x00\x00\x00\x0a" "second", 26);
    EXPECT_EQ(out, first + second);
}

TEST(Log, IgnoresAClosedStandardError) {
    int saved = ::dup(2);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);  // the reader is gone: writes fail with EPIPE
    ::dup2(p[1], 2);
    ::close(p[1]);
    ::signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored the failed write returns an error instead of killing the process, so
    // the test passes once log returns.
    log(LogLevel::Error, "a", "m", 1, "lost");
    ::dup2(saved, 2);
    ::close(saved);
    SUCCEED();
}

}  // namespace
}  // namespace mivo_ptp_helper
