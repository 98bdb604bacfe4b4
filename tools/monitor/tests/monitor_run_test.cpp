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

void expect_exact_measurements(const char* scenario) {
    RunResult r = MonitorRun::run(scenario, {"--json", "--count", "5"});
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
    EXPECT_NE(summary["clock"]["state"], "listening");
    EXPECT_EQ(summary["clock"]["master"]["port_identity"], fake::MASTER_PORT_IDENTITY);
    const json& final_record = objects[objects.size() - 2];
    EXPECT_EQ(final_record["kind"], "record");
    EXPECT_EQ(final_record["level"], "ERROR");
}

TEST_F(MonitorRun, MeasuresATwoStepMasterExactlyAndEndsTheHelperCleanly) {
    expect_exact_measurements("two-step");
}

TEST_F(MonitorRun, MeasuresAOneStepMasterExactly) { expect_exact_measurements("one-step"); }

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
    setenv("MIVO_FAKE_CYCLE_MS", "5", 1);
    mivo_ptp::HelperProcess p = start("two-step", {});
    RunResult r;
    std::chrono::steady_clock::time_point end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(RUN_BOUND_MS);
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
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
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
        EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 1, 0}));
        for (const char* part : c.stderr_parts) {
            EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
        }
        EXPECT_NE(r.out.find("summary\n"), std::string::npos);
    }
}

TEST_F(MonitorRun, ReportsAHelperThatCannotBeFound) {
    std::expected<mivo_ptp::HelperProcess, std::string> p =
        mivo_ptp::HelperProcess::spawn({MIVO_MONITOR, "--helper", "/nonexistent/mivo-ptp-helper"});
    ASSERT_TRUE(p.has_value());
    RunResult r = finish(*p);
    EXPECT_EQ(r.exit, (mivo_ptp::ExitInfo{true, 1, 0}));
    EXPECT_NE(r.err.find("/nonexistent/mivo-ptp-helper"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace mivo_ptp_monitor
