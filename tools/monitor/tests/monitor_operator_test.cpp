// The monitor as an operator meets it, against the fake helper: the usual
// command-line conventions, the filters, the estimate and summaries, the
// hints, and decode of streams saved from a live run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "fake_master.hpp"
#include "monitor_runner.hpp"
#include "text_format.hpp"

namespace mivo_ptp_monitor {
namespace {

// "SECONDS.NNNNNNNNN " at the start of a decoded frame line: the frame's own
// monotonic stamp. (Hand-written: std::regex trips GCC 12's uninitialised-use
// warning in the sanitizer build.)
bool starts_with_monotonic_stamp(std::string_view line, std::string_view& rest) {
    // The fraction must have exactly nine digits and a space after them. In "12.000000345 if0" the
    // dot is at 2, the space at 2 + 10 = 12, and the rest starts at 13. The size check comes
    // before line[dot + 10] is read.
    std::size_t dot = line.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 10 >= line.size() || line[dot + 10] != ' ') {
        return false;
    }
    // True for an empty part as well, which is why a dot at position 0 is refused above.
    auto digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(line.substr(0, dot)) || !digits(line.substr(dot + 1, 9))) {
        return false;
    }
    // Set on success only, so a caller must look at the result before it uses `rest`.
    rest = line.substr(dot + 11);
    return true;
}

// A line of `decode` on a saved stdout: the clock identity, or a frame with
// its own stamp (a relayed message "ifN ... rx", or our DELAY_REQ's ack).
bool is_decoded_frame_line(std::string_view line) {
    if (line.starts_with("helper clock identity ")) {
        return true;
    }
    std::string_view rest;
    if (!starts_with_monotonic_stamp(line, rest)) {
        return false;
    }
    if (rest.starts_with("sent DELAY_REQ ")) {
        return true;
    }
    // The search starts behind the two letters of "if", so an end above 2 means at least one
    // digit: "if0 " gives 3. npos is also above 2 and needs its own test before rest[digits_end]
    // is read.
    std::size_t digits_end = rest.find_first_not_of("0123456789", 2);
    return rest.starts_with("if") && digits_end > 2 && digits_end != std::string_view::npos &&
           rest[digits_end] == ' ' && rest.find(" rx ") != std::string_view::npos;
}

// A line of `decode` on a saved stderr: a record starting with its level (no
// time), or a continuation line of a chain (indented, or empty).
bool is_decoded_record_line(std::string_view line) {
    // Level names are padded to five columns and followed by a space, so WARN and INFO have two
    // spaces behind them.
    for (std::string_view level : {"INFO ", "ERROR", "WARN ", "DEBUG", "TRACE"}) {
        if (line.starts_with(level) && line.size() > level.size() && line[level.size()] == ' ') {
            return true;
        }
    }
    // A line that starts with a time of day begins with a digit and fails here, which is what the
    // decode test relies on.
    return line.empty() || line.front() == ' ' || line.front() == '\t';
}

// Runs the monitor with just these arguments and waits for its end. Unlike the fixture's run() it
// is given no scenario: a test that needs the fake helper has to name it in the arguments and set
// the environment itself.
RunResult run_plain(std::vector<std::string> args) {
    args.insert(args.begin(), MIVO_MONITOR);
    std::expected<mivo_ptp::HelperProcess, std::string> p = mivo_ptp::HelperProcess::spawn(args);
    EXPECT_TRUE(p.has_value());
    return MonitorRun::finish(*p);
}

// Counts occurrences, which equals the number of lines as long as the part appears at most once in
// each. The search resumes one character on, so overlapping matches count too.
std::size_t count_lines(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// In the ExitInfo values of these tests the middle number is the exit status.
TEST(MonitorCommandLine, PrintsItsVersion) {
    RunResult r = run_plain({"--version"});
    EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 0, 0}));
    EXPECT_EQ(r.out, std::string("mivo-ptp-monitor ") + MIVO_VERSION + "\n");
}

// Beside bad values the cases cover an option without its value, `decode` without a file, and
// `decode` with two options that contradict each other.
TEST(MonitorCommandLine, UsageErrorsExitTwoWithOneLineAndThePointerToHelp) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},           {"--domain", "256"},        {"--timestamps", "hardware"},
        {"-l", "loud"},        {"--summary-interval", "x"}, {"--delay-req-interval", "8"},
        {"--pdelay-req-interval", "-8"}, {"--pdelay-req-interval"},
        {"decode"},            {"decode", "--frames", "--records", "f"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        RunResult r = run_plain(args);
        EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 2, 0}));
        EXPECT_EQ(r.out, "");
        // One newline ends the error and one the pointer to the help, so an error that wraps or a
        // usage text printed along with it fails here.
        EXPECT_EQ(count_lines(r.err, "\n"), 2u) << r.err;
        EXPECT_TRUE(r.err.starts_with("mivo-ptp-monitor: ")) << r.err;
        EXPECT_TRUE(r.err.ends_with("Try 'mivo-ptp-monitor --help' for more information.\n"));
    }
}

// The whole of stderr is compared, so the wording, the long option name (even where the short one
// was typed) and the dash in ranges such as 1–255 are all fixed by this table.
TEST(MonitorCommandLine, UsageErrorsSayWhatTheValueMustBe) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // The values sit just outside the limits or are nearly numbers: 8 and -8 around -7 to 7, 256
    // for a domain, 17 hexadecimal digits where 16 fit, " 1" with a leading space. "-1" must be
    // taken as the value of the option before it, not as an option. An unwritable plot path is a
    // usage error too, found before anything is measured.
    const Case cases[] = {
        {{"--duration", "0"}, "--duration must be more than 0 seconds"},
        {{"--duration", "-1"}, "--duration must be more than 0 seconds"},
        {{"--duration", "abc"}, "--duration must be a number of seconds, not 'abc'"},
        {{"--duration", "inf"}, "--duration must be a number of seconds, not 'inf'"},
        {{"--count", "0"}, "--count must be 1 or more measurements"},
        {{"--count", "-1"}, "--count must be 1 or more measurements"},
        {{"--count", "2.5"}, "--count must be a whole number of measurements, not '2.5'"},
        {{"--ttl", "300"}, "--ttl must be 1–255"},
        {{"--ttl", "0"}, "--ttl must be 1–255"},
        {{"--ttl", "x"}, "--ttl must be 1–255"},
        {{"--domain", "256"}, "--domain must be 0–255"},
        {{"--delay-req-interval", "8"}, "--delay-req-interval must be a whole number from -7 to 7"},
        {{"--pdelay-req-interval", "8"}, "--pdelay-req-interval must be a whole number from -7 to 7"},
        {{"--pdelay-req-interval", "-8"}, "--pdelay-req-interval must be a whole number from -7 to 7"},
        {{"--pdelay-req-interval", "1.5"}, "--pdelay-req-interval must be a whole number from -7 to 7"},
        {{"--pdelay-req-interval", " 1"}, "--pdelay-req-interval must be a whole number from -7 to 7"},
        {{"--summary-interval", "-1"}, "--summary-interval must be 0 or more seconds"},
        {{"--summary-interval", "x"}, "--summary-interval must be a number of seconds, not 'x'"},
        {{"-c", "ff"}, "--clock-id must start with 0x"},
        {{"-c", "0x00112233445566778"}, "--clock-id must be 0x followed by 1 to 16 hexadecimal digits"},
        {{"--timestamps", "hardware"}, "--timestamps must be user or kernel"},
        {{"-l", "loud"}, "--level must be error, warn, info, debug or trace"},
        {{"--color", "blue"}, "--color must be auto, always or never"},
        {{"-i", ""}, "--interface must name an interface or an IPv4 address, not ''"},
        {{"-i", "a-name-too-long-for-linux"},
         "--interface a-name-too-long-for-linux: longer than an interface name can be (15 bytes)"},
        {{"--plot", "/nonexistent-dir/x.svg"},
         "--plot /nonexistent-dir/x.svg: cannot write it: no such directory"},
        {{"--plot", "/"}, "--plot must name a file, not '/'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunResult r = run_plain(c.args);
        EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 2, 0}));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "mivo-ptp-monitor: " + c.line +
                             "\nTry 'mivo-ptp-monitor --help' for more information.\n");
    }
}

TEST(MonitorCommandLine, HelpListsTheExitStatusesAndPlainSwitches) {
    RunResult r = run_plain({"--help"});
    EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 0, 0}));
    for (const char* part : {"Exit status: 0 ", "1 when", "2 on a usage error", "  --no-delay ",
                             "  --no-kernel-filter ", "least-squares"}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
    // A switch takes no value, so the help must not print a default of false beside it.
    EXPECT_EQ(r.out.find("{false}"), std::string::npos);
}

TEST_F(MonitorRun, ShowsRecordsFromItsLevelOnAndOnlySummariesWhenQuiet) {
    // Has to be set before the run: the fake helper reads it from the environment that it inherits
    // through the monitor.
    setenv("MIVO_FAKE_EXTRAS", "debug", 1);
    struct Case {
        std::vector<std::string> args;
        bool debug_shown;
        bool info_shown;
        bool messages_shown;
    };
    // Without -l the level is info. A level filters the helper's records but not the PTP messages,
    // which still show at warn; -q hides both and leaves the summary.
    const Case cases[] = {
        {{"--count", "3"}, false, true, true},
        {{"--count", "3", "-l", "debug"}, true, true, true},
        {{"--count", "3", "-l", "warn"}, false, false, true},
        {{"--count", "3", "-q"}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunResult r = run("two-step", c.args);
        EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 0, 0})) << r.err;
        EXPECT_EQ(r.out.find("Skipping interface lo") != std::string::npos, c.debug_shown);
        EXPECT_EQ(r.out.find("Using clock ID") != std::string::npos, c.info_shown);
        EXPECT_EQ(r.out.find(" domain 0 seq ") != std::string::npos, c.messages_shown);
        // The monitor's note on the helper's end follows the same level as info records.
        EXPECT_EQ(r.out.find("helper ended: its standard input was closed") != std::string::npos,
                  c.info_shown);
        // Expected in every case, -q included.
        EXPECT_NE(r.out.find("summary\n  SYNC "), std::string::npos);
        // When its stdin closes, the fake logs its hang-up chain as an error record. The monitor
        // closed that stdin itself after the last measurement, so it must not show the chain as an
        // ERROR.
        EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << "the orderly end is no error";
    }
}

// The helper's identity is shown once, as the monitor writes identities:
// in its own record where info records are shown, else on the frame's line.
TEST_F(MonitorRun, ShowsTheClockIdentityOnceInTheIdentityFormat) {
    struct Case {
        std::vector<std::string> args;
        const char* want_line;
        const char* not_wanted;
    };
    // The identity reaches the monitor twice, as a CLOCK_ID frame on stdout and as an info record
    // on stderr, and the level decides which of them is shown. The record spells it as decimal
    // bytes, which the monitor rewrites: 2, 170, 187 becomes 02aabb, 255, 254 becomes fffe, and
    // 204, 221, 238 becomes ccddee.
    const Case cases[] = {
        {{"--count", "3"}, "Using clock ID 02aabb.fffe.ccddee", "helper clock identity"},
        {{"--count", "3", "-l", "warn"}, "helper clock identity 02aabb.fffe.ccddee", "Using clock ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunResult r = run("two-step", c.args);
        EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 0, 0})) << r.err;
        std::size_t at = r.out.find(c.want_line);
        ASSERT_NE(at, std::string::npos) << r.out;
        // Searching on from just behind the first match proves that there is no second.
        EXPECT_EQ(r.out.find(c.want_line, at + 1), std::string::npos) << "once";
        EXPECT_EQ(r.out.find(c.not_wanted), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("[2, 170, 187"), std::string::npos) << r.out;
    }
}

TEST_F(MonitorRun, WritesThePlotWithItsCaptionAndFailsWhenItCannot) {
    std::filesystem::path svg = std::filesystem::path(testing::TempDir()) / "monitor-plot-test.svg";
    // Removes what an earlier run may have left, so that the text read below was written by this
    // one.
    std::filesystem::remove(svg);
    RunResult good = run("two-step", {"--count", "3", "-q", "--timestamps", "user", "--plot", svg.string()});
    EXPECT_EQ(good.exit, (mivo_ptp::ExitInfo{true, 0, 0})) << good.err;
    std::ifstream in(svg);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The caption says "every usable interface" because the run has no -i, and names the master
    // followed in domain 0, not the one announced first in domain 1.
    EXPECT_NE(text.find(">master 001122.fffe.334455-1 on if0 · every usable interface · "), std::string::npos)
        << text.substr(0, 600);
    EXPECT_NE(text.find(" UTC · user timestamps</text>"), std::string::npos);
    std::filesystem::remove(svg);

    // Writable at the start, full at the end.
    RunResult full = run("two-step", {"--count", "3", "-q", "--plot", "/dev/full"});
    // /dev/full can be opened for writing but fails each write with "No space left on device". The
    // check at startup therefore passes and the error appears only when the plot is written:
    // status 1, not the 2 of a usage error.
    EXPECT_EQ(full.exit, (mivo_ptp::ExitInfo{true, 1, 0})) << full.err;
    EXPECT_NE(full.err.find("mivo-ptp-monitor: cannot write the plot: /dev/full: No space left on device\n"),
              std::string::npos)
        << full.err;
}

TEST_F(MonitorRun, SummarisesEachExchangeWithAnIntervalOfZero) {
    // Six exchanges give six summary lines, which the three counts below share out: two without a
    // fit, one with a frequency but no residual yet, and three with both.
    RunResult r = run("two-step", {"--count", "6", "--summary-interval", "0", "-q"});
    EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 0, 0})) << r.err;
    // The fake's master is exact: residuals and frequency are 0 once fitted.
    // A line needs three exchanges; a residual, a line before the exchange.
    // One exchange per line: a delay but no spread of delays.
    EXPECT_EQ(count_lines(r.out, " summary rms - max - freq - ppm delay 1000 ± – ns (1 exchange, 0 outliers)"), 2u)
        << r.out;
    EXPECT_EQ(count_lines(r.out, " summary rms - max - freq +0.000 ± 0.000 ppm"), 1u);
    // The fourth to sixth exchanges: each is held against the line fitted before it. The delay of
    // 1000.25 ns is shown in whole nanoseconds.
    EXPECT_EQ(count_lines(r.out, " summary rms 0 max 0 freq +0.000 ± 0.000 ppm delay 1000 ± – ns"), 3u)
        << r.out;
    // The closing summary covers the whole run: residuals exist for the last three exchanges only,
    // while the frequency rests on all six.
    EXPECT_NE(r.out.find("  offset residual over 3 exchanges (ns): rms 0.0 max 0.0; 0 outliers"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  freq +0.0000 ± 0.0000 ppm over 6 exchanges"), std::string::npos);
    EXPECT_NE(r.out.find("    domain 0 001122.fffe.334455-1 on if0 (followed): gm "),
              std::string::npos);
    // The master in domain 1 is listed from its single ANNOUNCE. The colon right after the
    // interface shows that it is not marked as followed.
    EXPECT_NE(r.out.find("    domain 1 0a0b0c.fffe.0d0e0f-1 on if0: "), std::string::npos);
}

// The offset is about 1.7e18 ns, far above 2^53 (about 9.0e15), from where a double no longer
// holds every whole number. As a single JSON number it could lose its last digits, so it is split
// into 1700000000 seconds and 123456789 nanoseconds.
TEST_F(MonitorRun, JsonKeepsLargeNanosecondValuesExact) {
    RunResult r = run("one-step", {"--json", "--count", "2"});
    EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 0, 0})) << r.err;
    std::vector<json> m = of_kind(json_lines(r.out), "measurement");
    ASSERT_EQ(m.size(), 2u);
    const json& offset = m[0]["offset"];
    // Exact equality is possible because the corrections cancel the paths. The SYNC side gives
    // OFFSET_NS - 1004 + 3.75 and the DELAY_RESP side OFFSET_NS + 1001 - 0.75, which is OFFSET_NS
    // minus and plus 1000.25, so their mean is OFFSET_NS itself.
    EXPECT_EQ(offset["seconds"].get<std::int64_t>() * 1'000'000'000 +
                  offset["nanoseconds"].get<std::int64_t>(),
              fake::OFFSET_NS);
    // Both parts stay below 2^53, so a reader of doubles keeps them.
    EXPECT_LT(offset["seconds"].get<double>(), 9007199254740992.0);
}

TEST_F(MonitorRun, CountsTheHelpersKernelStampFallbacksAndSaysWhichModeRan) {
    setenv("MIVO_FAKE_EXTRAS", "fallbacks", 1);
    struct Case {
        std::vector<std::string> args;
        const char* mode;
    };
    // Without the option the mode is kernel. The fake ignores the helper's options, so the mode in
    // the summary comes from the monitor's own setting.
    const Case cases[] = {{{}, "kernel"}, {{"--timestamps", "user"}, "user"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<std::string> args = {"--json", "--count", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run("two-step", args);
        // The summary is the last JSON line of a run.
        const json summary = json_lines(r.out).back();
        EXPECT_EQ(summary["timestamps"], c.mode);
        // The fake logs two warnings of one datagram each in either mode.
        EXPECT_EQ(summary["stamp_fallbacks"], 2);
    }
}

TEST_F(MonitorRun, WarnsOfAnotherPortWithTheHelpersClockIdentity) {
    setenv("MIVO_FAKE_EXTRAS", "own-identity", 1);
    RunResult r = run("two-step", {"--count", "2"});
    EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 0, 0})) << r.err;
    // The extra ANNOUNCE comes from port 2 of the helper's own clock, and it is sent once, so one
    // warning is due. The two spaces after WARN are the padding of the level.
    EXPECT_EQ(count_lines(r.out, " WARN  ANNOUNCE from port 02aabb.fffe.ccddee-2 carries the helper's "
                                 "own clock identity"),
              1u)
        << r.out;
}

TEST_F(MonitorRun, HintsAtRootOrTheInstalledHelperWhenPortsCannotBeBound) {
    RunResult r = run("no-rights", {});
    // The helper itself exits 0 in this scenario. The monitor has to take the failure from the
    // error record, whose chain names port 319 and "Permission denied".
    EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 1, 0}));
    EXPECT_NE(r.err.find("hint: binding the PTP ports 319 and 320 needs root"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("section \"Deploying the helper\""), std::string::npos);
}

// The fake helper behind a wrapper that saves both of its output streams,
// then the saved streams decoded: the same objects as the live run showed,
// apart from the time at which they were shown.
TEST_F(MonitorRun, DecodesSavedStreamsIntoTheLinesOfTheLiveRun) {
    // The process id keeps test processes that run at the same time out of each other's files.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("mivo-decode-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::path wrapper = dir / "helper";
    {
        // The block closes the script before it is run; Linux refuses to execute a file that is
        // still open for writing.
        std::ofstream w(wrapper);
        // Process substitution needs bash. With exec the helper takes the shell's place, so its
        // stdin and exit status stay directly connected to the monitor. Each tee saves a stream
        // and passes it on; the second needs >&2 to keep the records out of stdout. Streaming a
        // path writes it in double quotes, so the file names need none of their own.
        w << "#!/bin/bash\nexec \"" << MIVO_FAKE_HELPER << "\" \"$@\" > >(tee " << (dir / "out")
          << ") 2> >(tee " << (dir / "err") << " >&2)\n";
    }
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    // run_plain sets no scenario, so it is chosen here.
    setenv("MIVO_FAKE_SCENARIO", "two-step", 1);
    RunResult live = run_plain({"--helper", wrapper.string(), "--json", "--count", "3"});
    ASSERT_EQ(live.exit, (mivo_ptp::ExitInfo{true, 0, 0})) << live.err;
    std::vector<json> expected;
    for (json j : json_lines(live.out)) {
        // Only these kinds come from the helper's streams. Measurements and summaries are the
        // monitor's own results, and a saved stream does not contain them.
        if (j["kind"] == "record" || j["kind"] == "message" || j["kind"] == "clock_id" ||
            j["kind"] == "send_time_ack") {
            j.erase("time");
            expected.push_back(j);
        }
    }
    std::vector<json> decoded;
    // Neither --frames nor --records is given, so decode has to tell the two kinds of stream apart
    // by itself.
    for (const char* stream : {"out", "err"}) {
        RunResult d = run_plain({"decode", "--json", (dir / stream).string()});
        EXPECT_EQ(d.exit, (mivo_ptp::ExitInfo{true, 0, 0})) << d.err;
        for (json j : json_lines(d.out)) {
            EXPECT_TRUE(j["time"].is_null()) << "decoding has no wall-clock time: " << j.dump();
            j.erase("time");
            decoded.push_back(j);
        }
    }
    // In text, a frame's line starts with its own monotonic stamp, a record's
    // with its level: "HH:MM:SS.mmm" of the decoding appears nowhere.
    RunResult frames = run_plain({"decode", (dir / "out").string()});
    RunResult records = run_plain({"decode", (dir / "err").string()});
    // The loops below would pass on empty output without checking a line.
    EXPECT_FALSE(frames.out.empty());
    EXPECT_FALSE(records.out.empty());
    for (std::string_view line : text_format::split_lines(frames.out)) {
        EXPECT_TRUE(is_decoded_frame_line(line)) << line;
    }
    for (std::string_view line : text_format::split_lines(records.out)) {
        EXPECT_TRUE(is_decoded_record_line(line)) << line;
    }
    // The live run mixes frames and records as they arrived, whereas decoding gives all of stdout
    // and then all of stderr. Each kind comes from one stream, so a stable sort by kind makes the
    // two comparable and still checks the order within each kind.
    auto by_kind = [](std::vector<json> v) {
        std::stable_sort(v.begin(), v.end(),
                         [](const json& a, const json& b) { return a["kind"] < b["kind"]; });
        return v;
    };
    EXPECT_EQ(by_kind(decoded), by_kind(expected));
    std::filesystem::remove_all(dir);
}

TEST_F(MonitorRun, DecodeNamesTheOffsetOfMalformedInput) {
    std::filesystem::path file = std::filesystem::temp_directory_path() /
                                 ("mivo-malformed-" + std::to_string(::getpid()));
    {
        // Written in binary and with an explicit length, because the data contains zero bytes that
        // would end a C string. A frame is a two-byte body length, a type byte and the body: 3 + 8
        // = 11 bytes for the first and 3 + 1 = 4 for the second, 15 in all.
        std::ofstream f(file, std::ios::binary);
        // A CLOCK_ID frame, then a frame of type 9.
        f.write("\x00\x08\x02\x01\x02\x03\x04\x05\x06\x07\x08\x00\x01\x09\x00", 15);
    }
    RunResult r = run_plain({"decode", file.string()});
    EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 1, 0}));
    // What was decoded before the fault is still printed.
    EXPECT_NE(r.out.find("helper clock identity 010203.0405.060708"), std::string::npos);
    EXPECT_NE(r.err.find("malformed frame"), std::string::npos) << r.err;
    // The offset is that of the start of the bad frame, right behind the 11 bytes of the first,
    // not that of its type byte.
    EXPECT_NE(r.err.find("(at byte 11)"), std::string::npos) << r.err;
    RunResult missing = run_plain({"decode", "/nonexistent/stream"});
    // A file that cannot be opened is a failed run with status 1, not a usage error, and the
    // message names the path.
    EXPECT_EQ(missing.exit, (mivo_ptp::ExitInfo{true, 1, 0}));
    EXPECT_NE(missing.err.find("/nonexistent/stream"), std::string::npos);
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace mivo_ptp_monitor
