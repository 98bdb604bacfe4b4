/*
 * Judges how a helper process ended, from the last log record it wrote, if there was one, and its
 * exit information. Hand-built records go straight into the functions of helper_end.hpp, so no
 * process is started. The first tests decide whether a stop on request was orderly: the record
 * must report the hang-up on stdin, and the exit must be with status 0. The next ones fix the text
 * shown for the final record and for an end that nobody asked for. The last test reads counts out
 * of the warnings about missing kernel stamps.
 */
#include <gtest/gtest.h>

#include "helper_end.hpp"

namespace mivo_ptp_monitor::helper_end {
namespace {

using mivo_ptp::ExitInfo;
using mivo_ptp::LogRecord;

LogRecord error_record(std::string text) {
    return {mivo_ptp::LEVEL_ERROR, "helpers/ptp/main.cpp", "mivo_ptp_helper", 65, std::move(text)};
}

const LogRecord HANG_UP = error_record(
    "Exited with error: Failed polling\n\nCaused by:\n\n"
    "  Hang up during polling on stdin for interface 2\n");

TEST(StdinHangUp, IsRecognisedOnlyInTheHelpersFinalChain) {
    struct Case {
        const char* name;
        LogRecord record;
        bool want;
    };
    // Each refused case shares part of its wording or its level with HANG_UP. "Failed polling"
    // also heads the socket case, and "stdin" also occurs in the poll error and in the unfinished
    // frame, so neither is enough alone to recognise the orderly end.
    const Case cases[] = {
        {"the chain after the stdin was closed", HANG_UP, true},
        {"same text at warning level",
         {mivo_ptp::LEVEL_WARN, "f", "mivo_ptp_helper", 1, HANG_UP.text}, false},
        {"a hang-up of a socket",
         error_record("Exited with error: Failed polling\n\nCaused by:\n\n"
                      "  Hang up during polling on event socket for interface 0\n"),
         false},
        {"a poll error on stdin",
         error_record("Exited with error: Failed polling\n\nCaused by:\n\n"
                      "  Poll error on stdin for interface 1\n"),
         false},
        {"a failed write to stdout",
         error_record("Exited with error: Failed writing to stdout\n\nCaused by:\n\n"
                      "  Broken pipe (os error 32)\n"),
         false},
        {"end of input inside a frame",
         error_record("Exited with error: Failed reading packet body from stdin\n\nCaused by:\n\n"
                      "  failed to fill whole buffer\n"),
         false},
        {"a panic", error_record("Panicked. panicked at helpers/ptp/relay.cpp:1:1"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_stdin_hang_up(c.record), c.want);
    }
}

TEST(StoppedEnd, IsCleanOnlyWithTheHangUpRecordAndStatusZero) {
    // An empty optional means that there is no problem to report. The values of ExitInfo are, in
    // order, whether the process exited by itself, its exit status and the signal that killed it.
    EXPECT_EQ(check_stopped_end(HANG_UP, ExitInfo{true, 0, 0}), std::nullopt);

    struct Case {
        const char* name;
        std::optional<LogRecord> record;
        ExitInfo exit;
        const char* wanted_part;
    };
    // Each case breaks one of the two conditions and keeps the other: the first two pair the right
    // record with a bad exit, the last two pair status 0 with a missing or different record.
    const Case cases[] = {
        {"status 1", HANG_UP, {true, 1, 0}, "exited with status 1"},
        {"killed", HANG_UP, {false, 0, 9}, "killed by signal 9"},
        {"no record", std::nullopt, {true, 0, 0}, "it wrote no log record"},
        {"another final record", error_record("Exited with error: Failed polling\n"),
         {true, 0, 0}, "Exited with error: Failed polling"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> problem = check_stopped_end(c.record, c.exit);
        // ASSERT leaves the test here, so the optional is not dereferenced below when it is empty.
        ASSERT_TRUE(problem.has_value());
        EXPECT_NE(problem->find(c.wanted_part), std::string::npos) << *problem;
    }
}

TEST(FinalRecord, IsShownWithItsOriginAndIndentedLines) {
    // Four spaces go before each line that has text, on top of the cause's own two, which makes
    // six for the last line. Empty lines stay empty, and the line feed that ends the record's text
    // is dropped.
    EXPECT_EQ(describe_final_record(HANG_UP),
              "its final record (ERROR mivo_ptp_helper helpers/ptp/main.cpp:65):\n"
              "    Exited with error: Failed polling\n"
              "\n"
              "    Caused by:\n"
              "\n"
              "      Hang up during polling on stdin for interface 2");
}

TEST(EarlyEnd, IsOneLineWhenTheHelperEndedWithItsErrorChain) {
    struct Case {
        const char* name;
        std::optional<LogRecord> record;
        ExitInfo exit;
        std::string want;
    };
    const LogRecord none_selected = error_record(
        "Exited with error: Failed listing interfaces\n\nCaused by:\n\n"
        "  None of the selected network interfaces found\n");
    // The chain is folded into one line: "Exited with error: " goes away and each "Caused by:"
    // becomes a colon, so A caused by B caused by C reads "A: B: C". Status 0 after a chain is not
    // mentioned, but a signal is added in brackets. Without a record, the exit is all there is to
    // tell.
    const Case cases[] = {
        {"orderly exit after its chain", none_selected, {true, 0, 0},
         "the helper ended early: Failed listing interfaces: None of the selected network "
         "interfaces found"},
        {"a chain of three", error_record("Exited with error: A\n\nCaused by:\n\n  B\n\nCaused by:\n\n  C"),
         {true, 0, 0}, "the helper ended early: A: B: C"},
        {"chain, then a signal", none_selected, {false, 0, 6},
         "the helper ended early: Failed listing interfaces: None of the selected network "
         "interfaces found (then killed by signal 6 (SIGABRT))"},
        {"no record", std::nullopt, {true, 0, 0},
         "the helper ended early: it exited with status 0; it wrote no log record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe_early_end(c.record, c.exit), c.want);
    }
}

TEST(StampFallbacks, CountsWhatTheHelpersFallbackWarningsReport) {
    struct Case {
        const char* name;
        std::uint8_t level;
        std::string text;
        std::uint64_t want;
    };
    // The result is the number that the warning gives, not one for each record: the first text
    // alone counts 12. The send warning also holds 5, 0 and 10000, of which none may be taken for
    // its count of 1, and "(3 bytes)" in an unrelated warning must give 0.
    const Case cases[] = {
        {"receive fallback", mivo_ptp::LEVEL_WARN,
         "Using the user-space receive time: no kernel stamp (12 datagrams since the last such warning)", 12},
        {"send fallback", mivo_ptp::LEVEL_WARN,
         "Using the user-space send time for DELAY_REQ sequence id 5 on interface 0: no kernel stamp within "
         "10000 us (1 sends since the last such warning)",
         1},
        {"another warning", mivo_ptp::LEVEL_WARN, "Received invalid PTP message: too short (3 bytes)", 0},
        {"same text at info level", mivo_ptp::LEVEL_INFO,
         "Using the user-space receive time: no kernel stamp (12 datagrams since the last such warning)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stamp_fallbacks({c.level, "f", "mivo_ptp_helper", 1, c.text}), c.want);
    }
}

}  // namespace
}  // namespace mivo_ptp_monitor::helper_end
