// mivo-ptp-clock, the C API's example, run as a user runs it: against the
// fake helper of the clock driver's tests, so that the whole C API (options,
// the poll loop, samples, events, errors) is exercised through C.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mivo_ptp/process.hpp"
#include "process_output.hpp"

namespace {

using nlohmann::json;
using mivo_ptp_monitor::RunResult;
using namespace std::chrono_literals;

// Each test starts the command as a child process through run_clock, which puts the fake helper's
// plan in MIVO_FAKE_PLAN and returns the exit status, stdout and stderr for the test to check.
// json_lines turns the stdout of a --json run into objects, where the key "event" tells events
// from samples. The plan and the other MIVO_FAKE_ variables are set in the test's own environment,
// so they must be set before the child is spawned. Runs that sample normally need a --duration, as
// no test sends the command a signal to stop it.
RunResult run_clock(const char* plan, std::vector<std::string> args, bool with_helper = true) {
    ::setenv("MIVO_FAKE_PLAN", plan, 1);
    // False when the test names its own helper or, as with --help and bad usage, needs none.
    if (with_helper) {
        args.insert(args.begin(), {"--helper", MIVO_FAKE_CLOCK_HELPER});
    }
    // Goes in after the helper option and again at the front, so that it ends up first: {"--json"}
    // becomes the command, --helper, its path, --json.
    args.insert(args.begin(), MIVO_CLOCK_COMMAND);
    std::expected<mivo_ptp::HelperProcess, std::string> p = mivo_ptp::HelperProcess::spawn(args);
    // The text after << is evaluated only when the check fails, so p.error() is not read while p
    // holds a process. ASSERT_TRUE cannot be used here, as the function returns a value.
    EXPECT_TRUE(p.has_value()) << p.error();
    RunResult r;
    // EXPECT lets the function go on, so a failed spawn has to leave before *p is used; the caller
    // gets a default result.
    if (!p) return r;
    // The output is read to its end before the wait: a child blocked on a full pipe could not
    // exit.
    mivo_ptp_monitor::read_until_end(*p, r, 30s);
    // When wait gives no value the caller sees a default ExitInfo, which is why tests look at
    // exited as well as at the code.
    r.exit = p->wait(5s).value_or(mivo_ptp::ExitInfo{});
    ::unsetenv("MIVO_FAKE_PLAN");
    return r;
}

// Parses one JSON value per line. json::parse throws on anything else, an empty line included, so
// stray text on stdout fails the test; the newline at the end of the output gives no extra line.
std::vector<json> json_lines(const std::string& out) {
    std::vector<json> objects;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) objects.push_back(json::parse(line));
    return objects;
}

// Run without a helper, as the refusal has to come from the arguments alone. The error belongs on
// stderr: stdout must stay empty, so that a reader of samples does not meet it there.
TEST(ClockCommand, RefusesBadUsageWithStatusTwoAndOneClearLine) {
    // Several pairs sit one step outside a range: TTL 0 and 256, announce timeout 1 and 11, DSCP
    // -1 and 64, request intervals -8 and 8. The -c values lack the 0x, have no digits after it,
    // or have 17 hex digits where 64 bits hold 16. An option that stands last has no value to
    // take.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},           {"--domain", "256"},   {"--interval-ms", "0"},
        {"--interval-ms", "x"}, {"--duration", "0"},  {"--duration", "-1"},
        {"-c", "ff"},          {"-c", "0x"},          {"-c", "0x00112233445566778"},
        {"--timestamps", "hw"}, {"--ttl", "-1"},      {"extra"},
        {"--ttl", "0"},        {"--ttl", "256"},
        {"-i"},
        {"--profile", "ptp"},  {"--profile"},         {"--delay-mechanism", "E2E"},
        {"--announce-timeout", "1"}, {"--announce-timeout", "11"}, {"--dscp", "64"},
        {"--dscp", "-1"},      {"--domain", "x"},
        {"--delay-req-interval", "8"}, {"--delay-req-interval", "-8"}, {"--delay-req-interval", "x"},
        {"--delay-req-interval"},
        {"--pdelay-req-interval", "8"}, {"--pdelay-req-interval", "-8"},
        {"--pdelay-req-interval", "1.5"}, {"--pdelay-req-interval", ""},
    };
    for (const std::vector<std::string>& args : cases) {
        // Names the case in a failure, since the loop goes on after a failed EXPECT.
        SCOPED_TRACE(testing::PrintToString(args));
        RunResult r = run_clock("serve", args, false);
        EXPECT_TRUE(r.exit.exited);
        EXPECT_EQ(r.exit.code, 2);
        EXPECT_TRUE(r.err.starts_with("mivo-ptp-clock: ")) << r.err;
        EXPECT_NE(r.err.find("Try 'mivo-ptp-clock --help'"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(ClockCommand, UsageErrorsSayWhatTheValueMustBe) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // The message repeats the value as it was typed. 0x1 would lie within -7 to 7 if read as
    // hexadecimal, so that case shows that the spelling is refused, not the size. A missing value
    // has its own wording, as there is nothing to repeat.
    const Case cases[] = {
        {{"--announce-timeout", "11"}, "--announce-timeout 11: must be a number from 2 to 10"},
        {{"--delay-req-interval", "8"}, "--delay-req-interval 8: must be a number from -7 to 7"},
        {{"--delay-req-interval", "-8"}, "--delay-req-interval -8: must be a number from -7 to 7"},
        {{"--pdelay-req-interval", "8"}, "--pdelay-req-interval 8: must be a number from -7 to 7"},
        {{"--pdelay-req-interval", "0x1"}, "--pdelay-req-interval 0x1: must be a number from -7 to 7"},
        {{"--pdelay-req-interval"}, "option --pdelay-req-interval needs a value"},
        {{"--ttl", "0"}, "--ttl 0: must be a number from 1 to 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunResult r = run_clock("serve", c.args, false);
        EXPECT_EQ(r.exit.code, 2);
        // The whole of stderr is compared, so a second message or an extra line fails too.
        EXPECT_EQ(r.err,
                  "mivo-ptp-clock: " + c.line + "\nTry 'mivo-ptp-clock --help' for more information.\n");
    }
}

// A helper warning about every datagram of a flood: five lines of that
// kind a second, then one with the count of the rest; errors all shown.
TEST(ClockCommand, RateLimitsRepeatedWarningsWithACount) {
    // Of the 3000 warnings five are shown and 2995 counted, so each one is accounted for. The run
    // of 1.5 s outlasts the second in which only five are shown, which leaves time for the line
    // with the count.
    RunResult r = run_clock("id=0011223344556677,warn=3000,serve",
                            {"--json", "--interval-ms", "100", "--duration", "1.5"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    std::istringstream lines(r.err);
    int shown = 0;
    std::vector<std::string> counts;
    for (std::string line; std::getline(lines, line);) {
        // The count line also starts with "helper WARN ", but a number follows there, so it does
        // not match this longer prefix and falls through to the second test.
        if (line.starts_with("helper WARN Received invalid PTP message: ")) {
            ++shown;
        } else if (line.starts_with("helper WARN ") && line.find(" more warnings ") != std::string::npos) {
            counts.push_back(line);
        }
    }
    EXPECT_EQ(shown, 5) << r.err;
    // Fatal, because counts[0] is read next. A second count line would mean that the flood was
    // split.
    ASSERT_EQ(counts.size(), 1u) << r.err;
    EXPECT_TRUE(counts[0].starts_with("helper WARN 2995 more warnings \"Received invalid PTP message\" in "))
        << counts[0];
}

// Neither option needs a helper. The help is checked by one option's spelling, so its wording may
// change; the version line must be the whole of stdout.
TEST(ClockCommand, HelpAndVersionEndWithStatusZero) {
    RunResult help = run_clock("serve", {"--help"}, false);
    EXPECT_EQ(help.exit.code, 0);
    EXPECT_NE(help.out.find("--interval-ms N"), std::string::npos);
    RunResult version = run_clock("serve", {"--version"}, false);
    EXPECT_EQ(version.exit.code, 0);
    EXPECT_EQ(version.out, std::string("mivo-ptp-clock ") + MIVO_VERSION + "\n");
}

TEST(ClockCommand, PrintsOneJsonSampleEveryIntervalAndEndsTheHelperAfterTheDuration) {
    RunResult r = run_clock("id=0011223344556677,serve",
                            {"--json", "--interval-ms", "50", "--duration", "0.4"});
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    std::vector<json> samples;
    for (const json& j : json_lines(r.out)) {
        // Events are written to the same stream and do not carry the keys checked below.
        if (!j.contains("event")) samples.push_back(j);
    }
    // 0.4 s has room for about eight samples 50 ms apart; asking for three leaves slack for a slow
    // machine.
    ASSERT_GE(samples.size(), 3u) << r.out;
    for (const json& s : samples) {
        SCOPED_TRACE(s.dump());
        for (const char* key : {"monotonic_ns", "ptp_seconds", "ptp_nanoseconds", "bound_ns", "expected_error_ns",
                                "max_error_ns", "state", "master"}) {
            EXPECT_TRUE(s.contains(key)) << key;
        }
        EXPECT_EQ(s["state"], "listening");
        // This plan gives the clock no master and so no time. What is not known is null under a
        // key that is still there, so a reader can rely on the same keys in each sample.
        EXPECT_TRUE(s["bound_ns"].is_null());
        EXPECT_TRUE(s["expected_error_ns"].is_null());
        EXPECT_TRUE(s["max_error_ns"].is_null());
        EXPECT_TRUE(s["master"].is_null());
        EXPECT_TRUE(s.contains("path"));
        EXPECT_TRUE(s["path"].is_null());
    }
    // Starts at 1, as each sample is compared with the one before it. The comparison is strict: a
    // sample printed twice would fail.
    for (std::size_t i = 1; i < samples.size(); ++i) {
        EXPECT_GT(samples[i]["monotonic_ns"].get<std::uint64_t>(),
                  samples[i - 1]["monotonic_ns"].get<std::uint64_t>());
    }
}

// The monitor's fake helper is a master behind a path of fixed delay, with no
// queueing: once the clock has a time each direction shows that floor.
TEST(ClockCommand, JsonSamplesCarryThePathOfEachDirectionOnceATimeIsKnown) {
    // The monitor's fake helper takes its scenario and cycle from these variables, so the plan
    // passed below is empty and the helper is named in the arguments.
    setenv("MIVO_FAKE_SCENARIO", "two-step", 1);
    setenv("MIVO_FAKE_CYCLE_MS", "20", 1);
    RunResult r = run_clock("", {"--helper", MIVO_FAKE_MASTER_HELPER, "--json", "--interval-ms", "100",
                                 "--duration", "1.5"},
                            false);
    unsetenv("MIVO_FAKE_SCENARIO");
    unsetenv("MIVO_FAKE_CYCLE_MS");
    EXPECT_EQ(r.exit.code, 0) << r.err;
    std::optional<json> last;
    for (const json& j : json_lines(r.out)) {
        // Overwritten by each sample, so the final one is left: the first samples may come before
        // the clock has a time, when path is null.
        if (!j.contains("event")) last = j;
    }
    ASSERT_TRUE(last.has_value()) << r.out << r.err;
    // Fatal, as the loop below reads into the object for each leg.
    ASSERT_TRUE((*last)["path"].is_object()) << last->dump();
    for (const char* leg : {"to_slave", "to_master"}) {
        SCOPED_TRACE(leg);
        const json& q = (*last)["path"][leg];
        // The floor may be off by 1 ns, but the queueing must be exactly 0, since the fake path
        // delays each message alike.
        EXPECT_NEAR(q["floor_ns"].get<double>(), 1000.25, 1.0) << q.dump();
        EXPECT_EQ(q["queueing_p99_ns"], 0.0);
        EXPECT_GT(q["share_used"].get<double>(), 0.0);
        EXPECT_LE(q["share_used"].get<double>(), 1.0);
        // Only the type is checked; whether the floor counts as found after so short a run is left
        // open.
        EXPECT_TRUE(q["floor_found"].is_boolean());
    }
}

TEST(ClockCommand, TextSamplesSayWhatIsNotKnownYet) {
    RunResult r = run_clock("id=0011223344556677,serve", {"--interval-ms", "50", "--duration", "0.2"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    // A "-" stands for each value not known yet: the time, the bound and the master. The match
    // starts at " ptp", so what the line has before it is not compared.
    EXPECT_NE(r.out.find(" ptp - bound - listening master -\n"), std::string::npos) << r.out;
}

// Status 1 is for a command line that was accepted but a run that cannot go on; usage errors have
// 2. No case has a --duration, so the command must end because of the error itself.
TEST(ClockCommand, EndsWithStatusOneOnAPermanentError) {
    struct Case {
        const char* name;
        const char* plan;
        std::vector<std::string> args;
        bool with_helper;
        const char* error_part;
    };
    // The interface message is matched only up to the list of interfaces, which differs from
    // machine to machine.
    const Case cases[] = {
        {"refused arguments", "refuse", {"--json"}, true, "refuses its arguments"},
        {"no such helper", "serve", {"--helper", "/nonexistent/mivo-ptp-helper"}, false,
         "/nonexistent/mivo-ptp-helper"},
        {"no rights to bind", "end=norights", {}, true, "cap_net_bind_service"},
        {"a wrong interface", "end=nointerface", {"-i", "nosuch7"}, true,
         "None of the selected network interfaces found; no interface nosuch7 here; the interfaces here: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_clock(c.plan, c.args, c.with_helper);
        EXPECT_TRUE(r.exit.exited);
        EXPECT_EQ(r.exit.code, 1);
        // The last line is the command's own; the helper's records come before it.
        std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        // The search for the last line starts at size() - 2 to step over the final newline: in
        // "a\nb\n" it starts at index 2, finds the newline at 1 and leaves "b\n". With a single
        // line rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
        EXPECT_TRUE(last.starts_with("mivo-ptp-clock: ")) << r.err;
        EXPECT_NE(last.find(c.error_part), std::string::npos) << r.err;
    }
}

// A daemon started at boot waits for its interface: the helper is started
// again, and the run ends only with its duration.
TEST(ClockCommand, WaitsForAMissingInterfaceWhenToldTo) {
    // The same plan and interface end with status 1 in the test above; here the option turns that
    // failure into a restart, and the run ends with 0.
    RunResult r = run_clock("end=nointerface",
                            {"-i", "nosuch7", "--wait-for-interface", "--json", "--duration", "1.5"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    std::vector<json> restarts;
    for (const json& j : json_lines(r.out)) {
        // value() gives "" for a line without the key, so samples are passed over without an
        // exception.
        if (j.value("event", "") == "helper_restarted") restarts.push_back(j);
    }
    ASSERT_FALSE(restarts.empty()) << r.out;
    EXPECT_NE(restarts[0]["reason"].get<std::string>().find("waiting for the interface"), std::string::npos)
        << restarts[0];
}

// The line a person sees when the domain is wrong (ST 2059-2's domain 127
// and its announce interval of 0.25 s: 0.75 s without a master).
TEST(ClockCommand, NamesTheDomainsHeardWhenNoMasterIsInItsOwn) {
    // The fake announces in domain 7 while the profile listens in 127. The 0.75 s are three
    // announce intervals of 0.25 s, and the run lasts twice as long, so the event has time to
    // appear.
    RunResult r = run_clock("id=0011223344556677,announce=7,serve",
                            {"--profile", "smpte-2059-2", "--interval-ms", "100", "--duration", "1.5"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_NE(r.out.find(" event other_domain: no master in domain 127; heard masters in domain 7\n"),
              std::string::npos)
        << r.out;
}

TEST(ClockCommand, ShowsTheHelpersWarningsAndErrorsOnStderr) {
    RunResult r = run_clock("id=0011223344556677,sleep=50,fail=Failed listing interfaces",
                            {"--json", "--interval-ms", "100", "--duration", "0.5"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    // The helper's error has to be the first thing on stderr. The status is still 0, because this
    // failure does not end the command.
    EXPECT_TRUE(r.err.starts_with("helper ERROR Exited with error: Failed listing interfaces\n")) << r.err;
}

TEST(ClockCommand, ReportsTheHelpersRestartAsAnEvent) {
    // The plan of the test above, but run for 1.5 s instead of 0.5 s, which leaves time for the
    // restart to be reported. The reason must carry the helper's own error text.
    RunResult r = run_clock("id=0011223344556677,sleep=50,fail=Failed listing interfaces",
                            {"--json", "--interval-ms", "100", "--duration", "1.5"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    std::vector<json> restarts;
    for (const json& j : json_lines(r.out)) {
        if (j.value("event", "") == "helper_restarted") restarts.push_back(j);
    }
    ASSERT_FALSE(restarts.empty()) << r.out;
    EXPECT_NE(restarts[0]["reason"].get<std::string>().find("Failed listing interfaces"),
              std::string::npos);
}

TEST(ClockCommand, PassesTheHelperOptionsInTheHelpersSpelling) {
    // The process id keeps test processes that run at the same time from sharing a log.
    std::filesystem::path log = std::filesystem::temp_directory_path() /
                                ("clock-command-" + std::to_string(::getpid()) + ".log");
    // A log left over from an earlier process with the same id must not be read as this run's.
    std::filesystem::remove(log);
    ::setenv("MIVO_FAKE_LOG", log.c_str(), 1);
    RunResult r = run_clock("serve", {"-i", "veth0", "--interface", "10.0.0.1", "-c", "0x0A", "--ttl", "3",
                                      "-v", "--timestamps", "user", "--no-kernel-filter", "--domain",
                                      "7", "--duration", "0.1"});
    ::unsetenv("MIVO_FAKE_LOG");
    EXPECT_EQ(r.exit.code, 0) << r.err;
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    // --interface arrives as -i, and 0x0A is padded to 16 hex digits. --no-kernel-filter shows
    // only as the absence of --kernel-filter, which the next test has by default. --domain and
    // --duration do not appear, as the clock keeps them to itself.
    EXPECT_EQ(line, "-i veth0 -i 10.0.0.1 -c 0x000000000000000a --ttl 3 --timestamps user -v");
    std::filesystem::remove(log);
}

// The profile is applied first, whatever the order; a setting given on its
// own overrides it. The helper's command line shows the DSCP and the
// options the mechanism needs.
TEST(ClockCommand, AppliesTheProfileAndThenTheSettingsGivenOnTheirOwn) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string want;
    };
    // What the helper gets when nothing is asked for; each case below adds to the end of it.
    const std::string base = "--timestamps kernel --kernel-filter";
    // --dscp sets both values: 10 given before smpte-2059-2 yields 10 and 10, not the profile's 46
    // and 0. hybrid adds --unicast and p2p adds --peer-delay.
    const Case cases[] = {
        {"no profile", {}, base},
        {"default", {"--profile", "default"}, base},
        {"aes67", {"--profile", "aes67"}, base + " --dscp-event 46 --dscp-general 46"},
        {"smpte-2059-2", {"--profile", "smpte-2059-2"}, base + " --dscp-event 46 --dscp-general 0"},
        {"--dscp before the profile overrides it",
         {"--dscp", "10", "--profile", "smpte-2059-2"},
         base + " --dscp-event 10 --dscp-general 10"},
        {"hybrid", {"--profile", "aes67", "--delay-mechanism", "hybrid"},
         base + " --unicast --dscp-event 46 --dscp-general 46"},
        {"p2p", {"--delay-mechanism", "p2p"}, base + " --peer-delay"},
        {"the request intervals are the clock's, not the helper's",
         {"--delay-mechanism", "p2p", "--pdelay-req-interval", "-7", "--delay-req-interval", "7"},
         base + " --peer-delay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path log = std::filesystem::temp_directory_path() /
                                    ("clock-profile-" + std::to_string(::getpid()) + ".log");
        // The cases share one file name, so each has to start without the log of the one before.
        std::filesystem::remove(log);
        ::setenv("MIVO_FAKE_LOG", log.c_str(), 1);
        std::vector<std::string> args = c.args;
        // 10 and 255 are the highest values these two options take, so each case also shows that
        // they are accepted and that neither reaches the helper's command line.
        args.insert(args.end(), {"--announce-timeout", "10", "--domain", "255", "--duration", "0.1"});
        RunResult r = run_clock("serve", args);
        ::unsetenv("MIVO_FAKE_LOG");
        EXPECT_EQ(r.exit.code, 0) << r.err;
        std::ifstream in(log);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, c.want);
        std::filesystem::remove(log);
    }
}

}  // namespace
