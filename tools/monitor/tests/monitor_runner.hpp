// Runs the monitor binary against the fake helper and collects what a user
// of the command sees: exit status, stdout and stderr.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "mivo_ptp/process.hpp"

namespace mivo_ptp_monitor {

using nlohmann::json;
using namespace std::chrono_literals;

// The two streams are kept apart, so the order of lines between stdout and stderr is not known
// here.
struct RunResult {
    mivo_ptp::ExitInfo exit;
    std::string out;
    std::string err;
};

// Reads what is there on the child's stdout and stderr; false once both ended.
inline bool read_some(mivo_ptp::HelperProcess& p, RunResult& r, int timeout_ms) {
    // A closed stream has a negative descriptor, which poll skips, so one stream can end while the
    // other is still read.
    pollfd fds[2] = {{p.stdout_fd(), POLLIN, 0}, {p.stderr_fd(), POLLIN, 0}};
    if (fds[0].fd < 0 && fds[1].fd < 0) return false;
    ::poll(fds, 2, timeout_ms);
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
        // Tests for any event and not just POLLIN, since the end of a pipe may be reported as a
        // hang-up alone. The read then returns 0 and the stream gets closed.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        // One read per stream and call; anything beyond the buffer waits for the next call.
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            (i == 0 ? r.out : r.err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            i == 0 ? p.close_stdout() : p.close_stderr();
        }
    }
    // Also true after a timeout with nothing read, so callers need a deadline of their own.
    return true;
}

// A bound against a hanging monitor, not a timing requirement.
inline constexpr int RUN_BOUND_MS = 30'000;

// The scenario travels through the environment because the monitor, not the test, starts the fake
// helper. The runners are static, so functions outside the fixture can use them.
class MonitorRun : public testing::Test {
public:
    // The variables belong to the whole test process and would otherwise leak into the next test.
    void TearDown() override {
        unsetenv("MIVO_FAKE_SCENARIO");
        unsetenv("MIVO_FAKE_CYCLE_MS");
        unsetenv("MIVO_FAKE_EXTRAS");
    }

    static mivo_ptp::HelperProcess start(const char* scenario, std::vector<std::string> args) {
        setenv("MIVO_FAKE_SCENARIO", scenario, 1);
        // The program comes first as argv[0], then the helper's path, then the options of the
        // test.
        args.insert(args.begin(), {MIVO_MONITOR, "--helper", MIVO_FAKE_HELPER});
        std::expected<mivo_ptp::HelperProcess, std::string> p = mivo_ptp::HelperProcess::spawn(args);
        EXPECT_TRUE(p.has_value()) << p.error();
        return std::move(*p);
    }

    // Takes over output read earlier and appends to it. It drains both streams before waiting, as
    // a child blocked on a full pipe would never exit.
    static RunResult finish(mivo_ptp::HelperProcess& p, RunResult r = {}) {
        std::chrono::steady_clock::time_point end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(RUN_BOUND_MS);
        while (std::chrono::steady_clock::now() < end && read_some(p, r, 100)) {
        }
        std::optional<mivo_ptp::ExitInfo> exit = p.wait(5s);
        EXPECT_TRUE(exit.has_value()) << "the monitor did not end";
        r.exit = exit.value_or(mivo_ptp::ExitInfo{});
        return r;
    }

    static RunResult run(const char* scenario, std::vector<std::string> args) {
        mivo_ptp::HelperProcess p = start(scenario, std::move(args));
        return finish(p);
    }
};

// Empty output gives an empty list, and the newline at the very end adds no empty line to parse.
inline std::vector<json> json_lines(const std::string& out) {
    std::vector<json> objects;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        objects.push_back(json::parse(line));  // throws, and fails the test, on a bad line
    }
    return objects;
}

// Keeps the order of the output. Every object needs a "kind", since the const operator[] does not
// create a missing key.
inline std::vector<json> of_kind(const std::vector<json>& objects, const char* kind) {
    std::vector<json> found;
    for (const json& j : objects) {
        if (j["kind"] == kind) found.push_back(j);
    }
    return found;
}

}  // namespace mivo_ptp_monitor
