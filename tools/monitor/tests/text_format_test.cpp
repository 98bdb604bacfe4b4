/*
 * Checks the exact text that the monitor prints: most tests build a small record, message,
 * measurement or summary by hand, pass it to one formatter and compare the whole returned string
 * or a distinctive part of it. A fixed time string and a shared error record keep the expected
 * output constant. The relayed message is the one input made by a round trip, encoded as SYNC
 * bytes and read back, so its header fields come from the parser. Spacing, padding and line ends
 * are part of what is compared, so a change in layout has to be made here as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slave_units.hpp"
#include "mivo_ptp/ptp.hpp"
#include "output.hpp"
#include "text_format.hpp"

namespace mivo_ptp_monitor::text_format {
namespace {

using mivo_ptp::LogRecord;

const std::string TIME = "12:34:56.789";
// The text holds blank lines, a line with two leading spaces of its own and a final line feed, so
// one record exercises each case of the multi-line layout.
const LogRecord HANG_UP{mivo_ptp::LEVEL_ERROR, "helpers/ptp/main.cpp", "mivo_ptp_helper", 65,
                        "Exited with error: Failed polling\n\nCaused by:\n\n"
                        "  Hang up during polling on stdin for interface 1\n"};

// Each argument reappears in the formatted line: port 7, sequence 258 and domain 3 go into the
// bytes, while the frame adds the event channel (false), interface 1 and the receive time
// 5.000000042 s. The result is dereferenced unchecked, so the bytes built here must stay readable
// by read_message.
message::ReceivedMessage sync_message() {
    std::vector<std::uint8_t> bytes = mivo_ptp::build_sync(
        mivo_ptp::clock_identity_from_u64(0x001122FFFE334455), 7, 258, 3, {});
    return *message::read_message(mivo_ptp::PacketFrame{false, 1, 5'000'000'042, bytes});
}

// The last case is the largest 64-bit value. Its digits come out exactly because the formatter
// divides integers; going through a double would lose the low nanoseconds.
TEST(FormatMonotonic, WritesSecondsWithNineDecimals) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0.000000000"},
        {1, "0.000000001"},
        {1'234'000'000'567, "1234.000000567"},
        {18'446'744'073'709'551'615u, "18446744073.709551615"},
    };
    for (const auto& [ns, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(format_monotonic(ns), want);
    }
}

// A final line feed ends the last line and does not open another, so "a" and "a\n" give the same
// result, while "\n" gives one empty line. A carriage return is dropped only directly before a
// line feed, which is why "a\rb" stays whole.
TEST(SplitLines, BreaksAtLineFeedsWithoutAnEmptyLastLine) {
    const std::pair<const char*, std::vector<std::string_view>> cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"\n", {""}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb", {"a\rb"}},
    };
    for (const auto& [text, want] : cases) {
        // PrintToString escapes the control characters, so a failing case is readable in the
        // trace.
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_EQ(split_lines(text), want);
    }
}

TEST(FormatMessage, SummarisesARelayedMessageOnOneLine) {
    EXPECT_EQ(format_message(TIME, sync_message(), {}),
              "12:34:56.789 if1 event   SYNC       domain 3 seq 258 from 001122.fffe.334455-7 "
              "rx 5.000000042\n");
    // Only the parsed fields are changed, not the bytes behind them. Both lines still align, since
    // the channel is padded to 7 characters and the type to 10.
    message::ReceivedMessage general = sync_message();
    general.general = true;
    general.header.message_type = mivo_ptp::PTP_ANNOUNCE;
    EXPECT_EQ(format_message(TIME, general, {}),
              "12:34:56.789 if1 general ANNOUNCE   domain 3 seq 258 from 001122.fffe.334455-7 "
              "rx 5.000000042\n");
}

TEST(FormatRecord, IndentsTheFurtherLinesOfAMultiLineText) {
    // The indent counts the 12 characters of the time, the space after it and CONTINUATION_INDENT.
    // Blank lines are expected without it, and the text's own two spaces come after it.
    std::string indent(TIME.size() + 1 + CONTINUATION_INDENT, ' ');
    EXPECT_EQ(format_record(TIME, HANG_UP, {}),
              "12:34:56.789 ERROR mivo_ptp_helper helpers/ptp/main.cpp:65 Exited with error: "
              "Failed polling\n"
              "\n" +
                  indent + "Caused by:\n" + "\n" + indent +
                  "  Hang up during polling on stdin for interface 1\n");
}

// The list must have exactly eight numbers, each of which fits a byte: three or nine numbers, or a
// 256, give no value. Decimal becomes hexadecimal, so 17, 34 and 170 turn into 11, 22 and aa.
TEST(ClockIdText, WritesTheHelpersIdentityRecordInTheIdentityFormat) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"Using clock ID [0, 17, 34, 255, 254, 170, 187, 204]", "Using clock ID 001122.fffe.aabbcc"},
        {"Using clock ID [2, 0, 0, 255, 254, 0, 0, 1]", "Using clock ID 020000.fffe.000001"},
        {"Using clock ID [0, 17, 34]", std::nullopt},
        {"Using clock ID [0, 17, 34, 255, 254, 170, 187, 204, 1]", std::nullopt},
        {"Using clock ID [0, 17, 34, 256, 254, 170, 187, 204]", std::nullopt},
        {"Binding to interface eth0", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(output::clock_id_text(c.text), c.want);
    }
}

// The two spaces after WARN are the padding to five characters plus the separator. Nothing follows
// the line number, not even a space.
TEST(FormatRecord, ShowsARecordWithoutTextAsItsHeadAlone) {
    EXPECT_EQ(format_record(TIME, {mivo_ptp::LEVEL_WARN, "a.cpp", "m", 7, ""}, {}),
              "12:34:56.789 WARN  m a.cpp:7\n");
}

TEST(FormatRecord, ColoursTheLevelOnlyWhenAsked) {
    const LogRecord records[] = {
        HANG_UP,
        {mivo_ptp::LEVEL_INFO, "f", "m", 1, "hello"},
        {mivo_ptp::LEVEL_TRACE, "f", "m", 1, "x"},
        {9, "f", "m", 1, "unknown level"},
    };
    for (const LogRecord& r : records) {
        SCOPED_TRACE(r.text);
        std::string plain = format_record(TIME, r, {.color = false});
        EXPECT_EQ(plain.find('\x1b'), std::string::npos);
        std::string colored = format_record(TIME, r, {.color = true});
        // Level 9 has no entry in the colour table, so its record stays plain even with colour on
        // and only the first expectation applies to it.
        if (r.level != 9) {
            EXPECT_NE(colored.find("\x1b["), std::string::npos);
        }
    }
}

// An empty style must mean no colour, because callers pass {} for plain text. The measurement is
// formatted without a clock view, which yields "listening" and no offset; the -42 in its result is
// not printed.
TEST(FormatLines, HaveNoEscapeSequencesWithoutColour) {
    slave::Measurement m;
    m.result = {1000.25, -42};
    m.sequence_id = 5;
    m.sync_sequence_id = 9;
    Summary summary;
    summary.stop_reason = "duration";
    summary.helper_exit = "exited with status 0";
    const std::string lines[] = {
        format_message(TIME, sync_message(), {}),
        format_clock_id(TIME, {mivo_ptp::clock_identity_from_u64(1)}, {}),
        format_send_time_ack(TIME, {1'500'000'000, 1, 0, 5}, {}),
        format_master(TIME, {{mivo_ptp::clock_identity_from_u64(1), 1}, 0}, 0, {}),
        format_measurement(TIME, m, {}),
        format_summary(summary, {}),
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
        EXPECT_TRUE(line.ends_with('\n'));
    }
    EXPECT_EQ(lines[2], "12:34:56.789 sent DELAY_REQ domain 0 seq 5 at 1.500000000\n");
    // 1000.25 lies exactly between two one-decimal values and is rounded to the even digit, giving
    // 1000.2.
    EXPECT_EQ(lines[4],
              "12:34:56.789 path delay 1000.2 ns, offset not yet estimated (listening; DELAY_REQ "
              "seq 5, SYNC seq 9)\n");
}

// The offset printed is the one in the clock view. The raw offset in the result, about 1.7e18 ns
// here, must not appear in the line.
TEST(FormatLines, MeasurementShowsTheOffsetAgainstTheClocksEstimate) {
    slave::Measurement m;
    m.result = {1000.25, 1'700'000'000'000'000'000};
    m.sequence_id = 5;
    m.sync_sequence_id = 9;
    ClockView clock{1'700'000'000'000'000'042, -42, mivo_ptp::ClockState::locked, 5312};
    EXPECT_EQ(format_measurement(TIME, m, {}, clock),
              "12:34:56.789 path delay 1000.2 ns, offset -42 ns from the clock's estimate (locked, "
              "bound 5312 ns; DELAY_REQ seq 5, SYNC seq 9)\n");
    // A positive offset carries an explicit plus sign.
    clock.offset_from_estimate_ns = 7;
    clock.state = mivo_ptp::ClockState::holdover;
    clock.bound_ns = 90'001;
    EXPECT_NE(format_measurement(TIME, m, {}, clock)
                  .find("offset +7 ns from the clock's estimate (holdover, bound 90001 ns;"),
              std::string::npos);
}

// Types that were never counted get no row, and the rows follow the numeric order of the types (0,
// 8, 9, 11). The acknowledgement count has a row of its own after them.
TEST(FormatSummary, ListsCountsByTypeAndTheDelayStatistics) {
    Summary summary;
    for (std::uint8_t type : std::vector<std::uint8_t>{0, 0, 8, 8, 9, 11}) {
        summary.counts.count_message(type);
    }
    summary.counts.send_time_acks = 2;
    summary.delay = stats::DelayStats{2, 10, 15, 20, 20, 7.0710678};
    summary.stop_reason = "count";
    summary.helper_exit = "exited with status 0";
    EXPECT_EQ(format_summary(summary, {}),
              "summary\n"
              "  SYNC                         2\n"
              "  FOLLOW_UP                    2\n"
              "  DELAY_RESP                   1\n"
              "  ANNOUNCE                     1\n"
              "  SEND_TIME_ACK                2\n"
              "  path delay over 2 measurements (ns): min 10.0 median 15.0 p99 20.0 max 20.0 "
              "stddev 7.1\n"
              "  stop: count; helper exited with status 0\n");
    // One sample has no standard deviation, so an en dash stands in its place and "measurement" is
    // singular.
    summary.delay = stats::DelayStats{1, 2506, 2506, 2506, 2506, std::nullopt};
    EXPECT_NE(format_summary(summary, {}).find("  path delay over 1 measurement (ns): min 2506.0 "
                                               "median 2506.0 p99 2506.0 max 2506.0 stddev –\n"),
              std::string::npos)
        << format_summary(summary, {});
    summary.delay.reset();
    EXPECT_NE(format_summary(summary, {}).find("  path delay: no measurements\n"),
              std::string::npos);
}

// A spread can hold exchanges and still no residual, and then no rms or maximum may be shown. Once
// there is one residual, the line counts residuals and not exchanges: it says 1 although exchanges
// is 2. The maximum keeps its sign.
TEST(FormatSummary, ClaimsNoResidualFiguresOverNoExchange) {
    Summary summary;
    summary.stop_reason = "count";
    summary.helper_exit = "exited with status 0";
    summary.residuals = tracking::Spread{};
    summary.residuals->exchanges = 2;
    std::string text = format_summary(summary, {});
    EXPECT_NE(text.find("\n  offset residual: none yet (each needs a line fitted to the exchanges "
                        "before it); 0 outliers left out\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("rms"), std::string::npos) << text;
    summary.residuals->residuals = 1;
    summary.residuals->residual_rms_ns = 12;
    summary.residuals->residual_max_ns = -12;
    EXPECT_NE(format_summary(summary, {}).find(
                  "\n  offset residual over 1 exchange (ns): rms 12.0 max -12.0; 0 outliers left out\n"),
              std::string::npos);
}

TEST(FormatSummary, NamesTheTimestampsModeAndItsFallbacksWhenKnown) {
    Summary summary;
    summary.stop_reason = "count";
    summary.helper_exit = "exited with status 0";
    summary.timestamps = "kernel";
    summary.stamp_fallbacks = 3;
    std::string text = format_summary(summary, {});
    // The searched text runs on into the stop line, which also pins that nothing is printed
    // between the two when no plot is set.
    EXPECT_NE(text.find("\n  timestamps: kernel; 3 stamps fell back to user-space readings\n  stop: count;"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace mivo_ptp_monitor::text_format
