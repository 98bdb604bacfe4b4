// The monitor binary against the fake helper: what a user of the command sees,
// exit status, stdout and stderr, for each way a run can go.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "fake_master.hpp"
#include "monitor_runner.hpp"
#include "mivo_ptp/process.hpp"

namespace mivo_ptp_monitor {
namespace {

// Runs the monitor as a child process against a named scenario of the fake helper and judges the
// run by its exit status, stdout and stderr. JSON runs are split into objects and picked out by
// kind, with the summary as the last object; text runs are searched for fixed wording. Tests that
// signal the monitor or name their own helper use start or spawn and then finish in place of run.
// The ASSERT macros leave this function on failure, not the test that called it, so statements
// added after a call would still run.
void expect_exact_measurements(const char* scenario) {
    RunResult r = MonitorRun::run(scenario, {"--json", "--count", "5"});
    // The second field is the exit status: the failure tests further down expect 1 in the same
    // place.
    EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 0, 0})) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<json> objects = json_lines(r.out);
    std::vector<json> masters = of_kind(objects, "master");
    ASSERT_EQ(masters.size(), 1u);
    EXPECT_EQ(masters[0]["port_identity"], fake::MASTER_PORT_IDENTITY);
    std::vector<json> measurements = of_kind(objects, "measurement");
    ASSERT_EQ(measurements.size(), 5u);
    for (const json& m : measurements) {
        EXPECT_EQ(m["mean_path_delay_ns"], fake::DELAY_NS);
        EXPECT_EQ(m["offset_ns"].get<std::int64_t>(), fake::OFFSET_NS);
    }
    // The exact master's exchanges agree with the clock's estimate.
    EXPECT_EQ(measurements.back()["offset_from_estimate_ns"], 0) << measurements.back().dump();
    EXPECT_EQ(measurements.back()["estimate_offset_ns"].get<std::int64_t>(), fake::OFFSET_NS);
    ASSERT_FALSE(objects.empty());
    const json& summary = objects.back();
    EXPECT_EQ(summary["kind"], "summary");
    EXPECT_EQ(summary["measurements"], 5);
    EXPECT_EQ(summary["delay_ns"]["median"], fake::DELAY_NS);
    EXPECT_EQ(summary["delay_ns"]["stddev"], 0.0);  // five equal delays
    EXPECT_EQ(summary["stop_reason"], "count");
    EXPECT_EQ(summary["clean"], true);
    // Which state the clock reaches after five exchanges is left open; it must merely have left
    // listening.
    EXPECT_NE(summary["clock"]["state"], "listening");
    EXPECT_EQ(summary["clock"]["master"]["port_identity"], fake::MASTER_PORT_IDENTITY);
    // A clean run still has a record of level ERROR just before the summary, so that level alone
    // does not mark a failed run. The master and the five measurements asserted above keep size()
    // - 2 from wrapping round.
    const json& final_record = objects[objects.size() - 2];
    EXPECT_EQ(final_record["kind"], "record");
    EXPECT_EQ(final_record["level"], "ERROR");
}

TEST_F(MonitorRun, MeasuresATwoStepMasterExactlyAndEndsTheHelperCleanly) {
    expect_exact_measurements("two-step");
}

TEST_F(MonitorRun, MeasuresAOneStepMasterExactly) { expect_exact_measurements("one-step"); }

// The fake's path has no queueing: each direction's floor is its delay, with
// nothing above it, in the summary and in every interval with an estimate.
TEST_F(MonitorRun, SummaryShowsThePathOfEachDirection) {
    RunResult text = run("two-step", {"--count", "5", "--color", "never"});
    EXPECT_EQ(text.exit, (mivo_ptp::ExitInfo{true, 0, 0})) << text.err;
    std::size_t at = text.out.find("  path: SYNC: floor ");
    ASSERT_NE(at, std::string::npos) << text.out;
    // Cuts out the path line without its newline. If there were no newline, substr would clamp the
    // huge length to the end of the text.
    std::string line = text.out.substr(at, text.out.find('\n', at) - at);
    EXPECT_NE(line.find("; DELAY_REQ: floor "), std::string::npos) << line;
    // Searches from the summary's path line onwards, so a "none yet" printed earlier, before both
    // directions were measured, does not count.
    EXPECT_EQ(text.out.find("none yet", at), std::string::npos) << line;

    RunResult r = run("two-step", {"--json", "--count", "5", "--summary-interval", "0"});
    EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 0, 0})) << r.err;
    std::vector<json> objects = json_lines(r.out);
    // On a non-const json, operator[] adds a missing key as null, so a summary without a path
    // fails the is_object check below.
    const json& path = objects.back()["clock"]["path"];
    ASSERT_TRUE(path.is_object()) << objects.back().dump();
    for (const char* leg : {"to_slave", "to_master"}) {
        SCOPED_TRACE(leg);
        // The floor is an estimate in floating point and gets 2 ns of slack, where the measured
        // delays elsewhere must match exactly.
        EXPECT_NEAR(path[leg]["floor_ns"].get<double>(), fake::DELAY_NS, 2.0) << path.dump();
        EXPECT_NEAR(path[leg]["queueing_p99_ns"].get<double>(), 0.0, 2.0) << path.dump();
        EXPECT_GT(path[leg]["share_used"].get<double>(), 0.0);
    }
    std::vector<json> intervals = of_kind(objects, "interval");
    ASSERT_FALSE(intervals.empty());
    // The last interval and the summary must agree figure for figure, so nothing may change the
    // estimate between them.
    EXPECT_EQ(intervals.back()["path"], path);
}

TEST_F(MonitorRun, WithoutDelaySendsNothingAndEndsAfterItsDuration) {
    // The fake answers nothing until it gets a frame: without DELAY_REQs the
    // monitor sees one cycle, then waits out its duration.
    RunResult r = run("two-step", {"--json", "--no-delay", "--duration", "0.3"});
    EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 0, 0})) << r.err;
    std::vector<json> objects = json_lines(r.out);
    EXPECT_TRUE(of_kind(objects, "measurement").empty());
    EXPECT_TRUE(of_kind(objects, "send_time_ack").empty());
    EXPECT_EQ(objects.back()["stop_reason"], "duration");
    EXPECT_EQ(objects.back()["messages"]["SYNC"], 1);
}

TEST_F(MonitorRun, EndsCleanlyOnSigtermAndWritesPlainTextToAPipe) {
    // Must be set before start, since a child gets its copy of the environment when it is created.
    setenv("MIVO_FAKE_CYCLE_MS", "5", 1);
    // No count or duration is passed, so the run goes on until SIGTERM.
    mivo_ptp::HelperProcess p = start("two-step", {});
    RunResult r;
    std::chrono::steady_clock::time_point end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(RUN_BOUND_MS);
    // Waits for the first measurement before signalling. The loop also ends at the deadline or
    // once read_some reports both streams closed; a single poll waits at most 100 ms, so a silent
    // child cannot hold it far past the deadline.
    while (r.out.find(", offset ") == std::string::npos && std::chrono::steady_clock::now() < end &&
           read_some(p, r, 100)) {
    }
    ASSERT_NE(r.out.find(", offset "), std::string::npos) << r.out << r.err;
    ASSERT_TRUE(p.kill(SIGTERM).has_value());
    r = finish(p, std::move(r));
    EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 0, 0})) << r.err;
    EXPECT_NE(r.out.find("Hang up during polling on stdin for interface 1"), std::string::npos);
    EXPECT_NE(r.out.find("  stop: SIGTERM; helper exited with status 0\n"), std::string::npos)
        << r.out;
    // No --color option was given: writing to a pipe must be enough to keep escape codes out.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

std::vector<std::string> p2p_args(std::vector<std::string> more) {
    std::vector<std::string> args = {"--delay-mechanism", "p2p", "--pdelay-req-interval", "-7",
                                     "--color", "never"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Counts the frames of one type that were acknowledged as sent. Sequence numbers are not negative,
// so the default of -1 can stand for any sequence.
std::size_t sent(const std::vector<json>& objects, const char* type, int sequence_id = -1) {
    std::size_t n = 0;
    for (const json& ack : of_kind(objects, "send_time_ack")) {
        n += ack["type"] == type && (sequence_id < 0 || ack["sequence_id"] == sequence_id) ? 1 : 0;
    }
    return n;
}

// The fake checks our answer to its PDELAY_REQ field by field and ends with
// an error record at the first wrong one, which fails the run.
TEST_F(MonitorRun, InP2pModeMeasuresThePeerDelayExactlyAndAnswersTheNeighbour) {
    RunResult r = run("p2p", p2p_args({"--json", "--count", "3"}));
    EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 0, 0})) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    std::vector<json> objects = json_lines(r.out);
    std::vector<json> delays = of_kind(objects, "peer_delay");
    ASSERT_EQ(delays.size(), 3u) << r.out;
    for (const json& d : delays) {
        EXPECT_EQ(d["delay_ns"], fake::PEER_DELAY_NS);
        EXPECT_EQ(d["responder_port_identity"], fake::MASTER_PORT_IDENTITY);
        EXPECT_EQ(d["interface"], 0);
        EXPECT_NE(d["clock_state"], "listening");
    }
    // Peer delays are a kind of their own: neither end-to-end measurements nor the DELAY_REQs they
    // need may occur in this mode.
    EXPECT_TRUE(of_kind(objects, "measurement").empty());
    EXPECT_EQ(sent(objects, "DELAY_REQ"), 0u);
    // Each delay is settled when the next request goes.
    EXPECT_GE(sent(objects, "PDELAY_REQ"), 4u);
    EXPECT_EQ(sent(objects, "PDELAY_RESP", fake::NEIGHBOUR_REQUEST_SEQ), 1u);
    EXPECT_EQ(sent(objects, "PDELAY_RESP_FOLLOW_UP", fake::NEIGHBOUR_REQUEST_SEQ), 1u);
    for (const json& notice : of_kind(objects, "notice")) {
        EXPECT_EQ(notice["level"], "INFO") << notice.dump();
    }
    const json& summary = objects.back();
    EXPECT_EQ(summary["kind"], "summary");
    EXPECT_EQ(summary["delay_mechanism"], "p2p");
    // The summary's count covers the peer delays here, although no object of kind "measurement"
    // was written.
    EXPECT_EQ(summary["measurements"], 3);
    EXPECT_EQ(summary["delay_ns"]["median"], fake::PEER_DELAY_NS);
    EXPECT_EQ(summary["stop_reason"], "count");
    EXPECT_EQ(summary["clean"], true);
    EXPECT_NE(summary["clock"]["state"], "listening");
    EXPECT_EQ(summary["clock"]["master"]["port_identity"], fake::MASTER_PORT_IDENTITY);
    std::vector<json> intervals = of_kind(objects, "interval");
    ASSERT_FALSE(intervals.empty());
    EXPECT_EQ(intervals.back()["delay_mechanism"], "p2p");
    EXPECT_EQ(intervals.back()["delay_mean_ns"], fake::PEER_DELAY_NS);
}

// One text run: how many delay lines it prints and, in order, its interval lines from the label to
// the end of the line.
struct P2pTextCase {
    const char* name;
    std::vector<std::string> args;
    std::size_t delay_lines;
    std::vector<std::string> interval_lines;
};

// Returns, for each line containing part, the text from its first occurrence to the end of the
// line. The varying time in front falls away, so "12:34:56.789 summary peer delay 800" yields
// "summary peer delay 800" and can be compared exactly.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(part) != std::string::npos) found.push_back(line.substr(line.find(part)));
    }
    return found;
}

TEST_F(MonitorRun, InP2pModeShowsEachPeerDelayAsMeasurementLinesAreShown) {
    // Stops at the opening bracket because the clock's state, which follows it, can differ from
    // line to line.
    const std::string delay_line =
        std::string("peer delay 800.5 ns to ") + fake::MASTER_PORT_IDENTITY + " on interface 0 (";
    // A delay of 800.5 appears as 800 in the interval lines: a tie rounded to the even neighbour.
    // Two equal delays have a spread of 0, while with interval 0 each line holds a single delay,
    // which has no spread and shows a dash.
    const P2pTextCase cases[] = {
        {"every delay, and the interval at the stop", {"--count", "2"}, 2,
         {"summary peer delay 800 ± 0 ns (2 exchanges)"}},
        {"quiet: the interval only", {"--count", "2", "-q"}, 0,
         {"summary peer delay 800 ± 0 ns (2 exchanges)"}},
        {"an interval line per delay", {"--count", "2", "--summary-interval", "0"}, 2,
         {"summary peer delay 800 ± – ns (1 exchange)", "summary peer delay 800 ± – ns (1 exchange)"}},
    };
    for (const P2pTextCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run("p2p", p2p_args(c.args));
        EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 0, 0})) << r.err << r.out;
        // A delay line with a wrong value or responder would raise this count but not the next
        // one, so the two together catch it.
        EXPECT_EQ(lines_with(r.out, " ns to ").size(), c.delay_lines) << r.out;
        EXPECT_EQ(lines_with(r.out, delay_line).size(), c.delay_lines) << r.out;
        EXPECT_EQ(lines_with(r.out, "summary peer delay "), c.interval_lines) << r.out;
        EXPECT_NE(r.out.find("\n  peer delay over 2 measurements (ns): min 800.5 median 800.5 p99 800.5 "
                             "max 800.5 stddev 0.0\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("  stop: count; helper exited with status 0\n"), std::string::npos);
        EXPECT_EQ(lines_with(r.out, "sent DELAY_REQ").size(), 0u);
        if (c.delay_lines > 0) {
            EXPECT_EQ(lines_with(r.out, "sent PDELAY_RESP domain 0 seq 4321 at ").size(), 1u) << r.out;
            EXPECT_EQ(lines_with(r.out, "sent PDELAY_RESP_FOLLOW_UP domain 0 seq 4321 at ").size(), 1u);
        }
    }
}

// A bridge between us and the master answers every request twice.
TEST_F(MonitorRun, InP2pModeWarnsOnceWhenSeveralPortsAnswer) {
    setenv("MIVO_FAKE_EXTRAS", "second-responder", 1);
    // Requests answered twice give no delay, so a count would never be reached and the run needs a
    // duration to end.
    RunResult r = run("p2p", p2p_args({"--duration", "0.3"}));
    EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 0, 0})) << r.err << r.out;
    // At least three requests go out, yet the warning may appear a single time.
    EXPECT_EQ(lines_with(r.out, "WARN  several ports answered one PDELAY_REQ: the peer delay needs a "
                                "link of its own").size(),
              1u)
        << r.out;
    EXPECT_GE(lines_with(r.out, "sent PDELAY_REQ ").size(), 3u) << r.out;
    EXPECT_EQ(lines_with(r.out, " ns to ").size(), 0u) << r.out;
    EXPECT_NE(r.out.find("\n  peer delay: no measurements\n"), std::string::npos) << r.out;
}

struct FailureCase {
    const char* name;
    const char* scenario;
    std::vector<std::string> args;
    std::vector<const char*> stderr_parts;
};

TEST_F(MonitorRun, ReportsEachKindOfFailureWithStatusOne) {
    const FailureCase cases[] = {
        {"helper ends at startup", "early-exit", {},
         {"mivo-ptp-monitor: the helper ended early: Failed listing interfaces: No usable interface "
          "found\n"}},
        {"helper writes a frame of type 9", "malformed", {},
         {"the helper wrote a malformed frame on stdout", "type 9"}},
        {"helper ends without its hang-up record", "bad-end", {"--count", "1"},
         {"did not end as expected", "exited with status 3"}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run(c.scenario, c.args);
        // The monitor's own status is 1 for all three causes, even where its helper exited with
        // status 3.
        EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 1, 0}));
        for (const char* part : c.stderr_parts) {
            EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
        }
        // A failed run still prints its summary on stdout.
        EXPECT_NE(r.out.find("summary\n"), std::string::npos);
    }
}

TEST_F(MonitorRun, ReportsAHelperThatCannotBeFound) {
    std::expected<mivo_ptp::HelperProcess, std::string> p =
        mivo_ptp::HelperProcess::spawn({MIVO_MONITOR, "--helper", "/nonexistent/mivo-ptp-helper"});
    // The spawn succeeds because the monitor binary exists; the missing file is the helper that
    // the monitor then tries to start.
    ASSERT_TRUE(p.has_value());
    RunResult r = finish(*p);
    EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 1, 0}));
    EXPECT_NE(r.err.find("/nonexistent/mivo-ptp-helper"), std::string::npos) << r.err;
    // Unlike the failures above, this one must leave stdout empty, without even a summary.
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace mivo_ptp_monitor
