// mivo-ptp-timed run as an operator runs it, against the clock driver's
// fake helper: usage errors, the page it makes (name, mode), its log lines
// with journald's prefixes, the clean end on SIGTERM that marks the page
// ended, and a SIGKILL after which readers call the page stale in time.
// `mivo-ptp-clock --service` reads the page throughout.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mivo_ptp/process.hpp"
#include "mivo_ptp/time_reader.hpp"
#include "process_output.hpp"

namespace {

using mivo_ptp_monitor::RunResult;
using namespace std::chrono_literals;
namespace tp = mivo_ptp::time_page;

// Runs the daemon as a child process and checks what is visible from outside: exit status, stderr
// and the page. Usage tests run it to its end through run_to_end, which drains the output before
// it waits, so that a child cannot block on a full pipe. The fixture instead leaves a daemon
// running on a page in a temporary directory, and its service() starts mivo-ptp-clock as the
// reader. A failed spawn is recorded as a test failure and yields an empty result.
RunResult run_to_end(std::vector<std::string> argv) {
    std::expected<mivo_ptp::HelperProcess, std::string> p = mivo_ptp::HelperProcess::spawn(std::move(argv));
    EXPECT_TRUE(p.has_value()) << p.error();
    RunResult r;
    if (!p) return r;
    mivo_ptp_monitor::read_until_end(*p, r, 20s);
    r.exit = p->wait(5s).value_or(mivo_ptp::ExitInfo{});
    return r;
}

// Each test gets a new directory, so a page found there was made by its own daemon.
class TimedDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "timed-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Taken over only once mkdtemp has replaced the X's in place, so `dir` is the directory
        // really made.
        dir = pattern;
        ::setenv("MIVO_FAKE_PLAN", "serve", 1);
    }
    void TearDown() override {
        ::unsetenv("MIVO_FAKE_PLAN");
        std::filesystem::remove_all(dir);
    }
    /// The daemon, once its page exists (bounded wait).
    mivo_ptp::HelperProcess start(std::vector<std::string> extra = {}) {
        // The directory and instance given here must match what page() puts together.
        std::vector<std::string> argv = {MIVO_TIMED, "--helper", MIVO_FAKE_CLOCK_HELPER, "--page-dir", dir,
                                         "--instance", "unit"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::expected<mivo_ptp::HelperProcess, std::string> p = mivo_ptp::HelperProcess::spawn(argv);
        EXPECT_TRUE(p.has_value()) << p.error();
        // Waits at most 100 times 50 ms, 5 s. The daemon creates the page before it opens its
        // clock, so the page's existence does not yet show that the clock runs.
        for (int i = 0; i < 100 && !std::filesystem::exists(page()); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(std::filesystem::exists(page()));
        return std::move(*p);
    }
    std::string page() const { return dir + "/unit"; }
    // Names the page by its path, since it does not lie in the default directory.
    RunResult service(const char* duration = "0.5") {
        return run_to_end({MIVO_CLOCK_COMMAND, "--service", page(), "--interval-ms", "200", "--duration", duration});
    }
    std::string dir;
};

// Needs no fixture: parse refuses these before a page or a helper is made.
TEST(TimedUsage, RefusesBadUsageWithStatusTwoAndOneClearLine) {
    struct Case {
        std::vector<std::string> args;
        const char* line;
    };
    // The numeric rows lie just outside their range, 256 above 255 and 1 below 2. The last row is
    // refused by CLI11 itself, so only the option's name is expected in its message.
    const std::vector<Case> cases = {
        {{"--domain", "256"}, "--domain 256: must be a number from 0 to 255"},
        {{"--announce-timeout", "1"}, "--announce-timeout 1: must be a number from 2 to 10"},
        {{"--delay-req-interval", "x"}, "--delay-req-interval x: must be a number from -7 to 7"},
        {{"--profile", "ptp"}, "--profile ptp: must be default, aes67 or smpte-2059-2"},
        {{"--delay-mechanism", "E2E"}, "--delay-mechanism E2E: must be e2e, hybrid or p2p"},
        {{"--timestamps", "hw"}, "--timestamps hw: must be kernel or user"},
        {{"-c", "ff"}, "--clock-id ff: must be 0x followed by 1 to 16 hexadecimal digits"},
        {{"--page-mode", "0888"}, "--page-mode 0888: must be an octal mode from 0 to 0777"},
        {{"--instance", "a/b"}, "--instance a/b: must be a file name without '/'"},
        {{"--bogus"}, "--bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> argv = {MIVO_TIMED};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_to_end(argv);
        EXPECT_EQ(r.exit.code, 2);
        EXPECT_TRUE(r.err.starts_with("mivo-ptp-timed: ")) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Try 'mivo-ptp-timed --help'"), std::string::npos) << r.err;
    }
}

TEST_F(TimedDaemon, PublishesAPageThatServiceReadsAndMarksItEndedOnSigterm) {
    // Differs from the default 0644, so the check below fails if the option is not carried through
    // to the file.
    mivo_ptp::HelperProcess daemon = start({"--page-mode", "0640"});
    struct stat st {};
    ASSERT_EQ(::stat(page().c_str(), &st), 0);
    // The mask drops the file type but keeps the special bits, which must be 0 as well.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    RunResult running = service();
    EXPECT_EQ(running.exit.code, 0) << running.err;
    EXPECT_NE(running.out.find(" ptp - bound - listening master -\n"), std::string::npos) << running.out;
    EXPECT_EQ(running.out.find("page "), std::string::npos) << "a running daemon's page is fresh: " << running.out;

    ASSERT_TRUE(daemon.kill(SIGTERM).has_value());
    RunResult d;
    // Reads to the end of the output before the wait, so that the lines written during shutdown
    // are in d.err.
    mivo_ptp_monitor::read_until_end(daemon, d, 10s);
    d.exit = daemon.wait(5s).value_or(mivo_ptp::ExitInfo{});
    EXPECT_TRUE(d.exit.exited);
    EXPECT_EQ(d.exit.code, 0) << d.err;
    // Must be the very first line: a warning logged during start-up would fail this.
    EXPECT_TRUE(d.err.starts_with("<6>Publishing domain 0 to " + page())) << d.err;
    EXPECT_NE(d.err.find("<6>SIGTERM: ending\n"), std::string::npos) << d.err;
    // The level matters too: Run::end logs this reason as <6> only for an orderly end, otherwise
    // as <4>.
    EXPECT_NE(d.err.find("<6>the helper ended: its standard input was closed\n"), std::string::npos) << d.err;
    // Steps from line start to line start. It relies on the output ending in a newline, as
    // log_line writes it: the last step then lands on size() and ends the loop.
    for (std::size_t at = 0; at < d.err.size(); at = d.err.find('\n', at) + 1) {
        EXPECT_EQ(d.err[at], '<') << "a line without its level: " << d.err.substr(at);
    }
    // The page outlives the daemon, and the reader now finds the end mark.
    RunResult ended = service("0.3");
    EXPECT_NE(ended.out.find(" page ended\n"), std::string::npos) << ended.out;
}

TEST_F(TimedDaemon, ReadersCallAKilledDaemonsPageStaleWithinTheValidity) {
    mivo_ptp::HelperProcess daemon = start();
    std::expected<mivo_ptp::TimeReader, std::string> reader = mivo_ptp::TimeReader::open(page());
    ASSERT_TRUE(reader.has_value()) << reader.error();
    // Fresh before the kill, so that the later staleness is a change and not the starting state.
    ASSERT_EQ(reader->now()->freshness, tp::Freshness::fresh);
    // SIGKILL cannot be caught, so Run::end does not run and the page gets no end mark; only its
    // age can tell a reader.
    ASSERT_TRUE(daemon.kill(SIGKILL).has_value());
    std::chrono::steady_clock::time_point killed = std::chrono::steady_clock::now();
    daemon.wait(5s);
    // Polls every 20 ms and gives up after 5 s, so a page that stays fresh fails the check below
    // instead of hanging the test.
    while (reader->now()->freshness == tp::Freshness::fresh && std::chrono::steady_clock::now() - killed < 5s) {
        std::this_thread::sleep_for(20ms);
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    EXPECT_EQ(reader->now()->freshness, tp::Freshness::stale);
    // The deadline lies 2 s after the last write, which came before the kill;
    // the documented bound is 3 s.
    EXPECT_LE(took.count(), 3000) << "stale only after " << took.count() << " ms";
    // The command must tell this case from an orderly end, which it shows as ended.
    RunResult stale = service("0.3");
    EXPECT_NE(stale.out.find(" page stale\n"), std::string::npos) << stale.out;
}

}  // namespace
