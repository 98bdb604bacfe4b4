// mivo-ptp-clock --json run in a namespace and read line by line, and the
// small readings of time the clock's system tests compare it with.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mivo_ptp/process.hpp"
#include "peer_socket.hpp"

namespace mivo_ptp::system_tests::clock_command {

using nlohmann::json;
using namespace std::chrono_literals;


/// CLOCK_REALTIME - CLOCK_MONOTONIC now, ns: ptp4l's time on a shared clock.
inline std::int64_t realtime_minus_monotonic() {
    // CLOCK_MONOTONIC is read on both sides of CLOCK_REALTIME and the midpoint is subtracted, so
    // the time the calls take largely cancels. With m1 = 100, r = 1200 and m2 = 300 the result is
    // 1200 - 200 = 1000.
    timespec m1{}, r{}, m2{};
    clock_gettime(CLOCK_MONOTONIC, &m1);
    clock_gettime(CLOCK_REALTIME, &r);
    clock_gettime(CLOCK_MONOTONIC, &m2);
    auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return ns(r) - (ns(m1) + ns(m2)) / 2;
}

inline double seconds(std::uint64_t from_ns, std::uint64_t to_ns) {
    // The unsigned difference wraps when to_ns is the earlier one, and the signed cast makes it
    // negative again: from 5'000'000'000 to 3'000'000'000 gives -2.0.
    return static_cast<double>(static_cast<std::int64_t>(to_ns - from_ns)) / 1e9;
}

/// The pid of a child of `parent`, 0 if none (from /proc/<pid>/stat).
inline pid_t child_of(pid_t parent) {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return 0;
    pid_t found = 0;
    while (dirent* entry = ::readdir(dir)) {
        // atoi gives 0 for names that are not numbers, such as "self", so those entries are
        // skipped.
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold spaces or ')', so the fields
        // are read after the last one. A process that ended since readdir leaves an empty line and
        // is passed over.
        std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        // A zombie does not count, so a killed child that is not yet reaped is not taken for a
        // running one.
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
            state != 'Z') {
            found = pid;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

/// mivo-ptp-clock --json in the helper's namespace, its lines read as they come.
class ClockCommand {
public:
    static std::expected<ClockCommand, std::string> start(const std::string& netns,
                                                          std::vector<std::string> args) {
        // ip netns exec replaces itself with the command, so pid() is the clock's own and
        // child_of(pid()) looks for what the clock started.
        std::vector<std::string> argv = {"ip", "netns", "exec", netns, MIVO_CLOCK_PATH,
                                         "--json", "--interval-ms", "100"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::expected<HelperProcess, std::string> p = HelperProcess::spawn(argv);
        if (!p) return std::unexpected(p.error());
        return ClockCommand(std::move(*p));
    }

    /// The next line (after those already taken) that satisfies `want`,
    /// reading for at most `bound`.
    std::optional<json> wait_for(const std::function<bool(const json&)>& want, std::chrono::milliseconds bound) {
        auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            while (taken_ < lines_.size()) {
                // A line that does not satisfy `want` is used up as well: a later call starts
                // behind it, though lines() still holds it.
                const json& j = lines_[taken_++];
                if (want(j)) return j;
            }
            // The deadline is checked after the buffered lines, so a line already read is found
            // even with a bound of zero.
            if (std::chrono::steady_clock::now() >= end || !read_some(50)) return std::nullopt;
        }
    }

    pid_t pid() const noexcept { return process_.pid(); }
    const std::vector<json>& lines() const noexcept { return lines_; }
    const std::string& errors() const noexcept { return err_; }

    /// SIGTERM, then its output to the end and its exit.
    ExitInfo finish() {
        (void)process_.kill(SIGTERM);
        // Reading goes on after the signal, so the clock cannot block on a full pipe while it
        // ends, and its last lines still reach lines().
        auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end && read_some(50)) {
        }
        return process_.wait(5s).value_or(ExitInfo{});
    }

    /// What it printed, its JSON lines and then its standard error, for a
    /// failure's message.
    std::string printed() const {
        std::string text = "mivo-ptp-clock printed:\n";
        for (const json& j : lines_) text += j.dump() + "\n";
        return text + err_;
    }

private:
    explicit ClockCommand(HelperProcess p) : process_(std::move(p)) {}

    // False once both streams have ended.
    bool read_some(int timeout_ms) {
        // poll ignores an entry with a negative descriptor and leaves its revents at 0, so one
        // stream can end before the other.
        pollfd fds[2] = {{process_.stdout_fd(), POLLIN, 0}, {process_.stderr_fd(), POLLIN, 0}};
        if (fds[0].fd < 0 && fds[1].fd < 0) return false;
        ::poll(fds, 2, timeout_ms);
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                i == 0 ? process_.close_stdout() : process_.close_stderr();
                continue;
            }
            (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        }
        // Only whole lines are parsed; the rest waits in out_ for the next read. A line that is
        // not JSON makes json::parse throw.
        for (std::size_t nl; (nl = out_.find('\n')) != std::string::npos; out_.erase(0, nl + 1)) {
            lines_.push_back(json::parse(out_.substr(0, nl)));
        }
        return true;
    }

    HelperProcess process_;
    std::string out_;
    std::string err_;
    std::vector<json> lines_;
    // Index of the first line wait_for has not looked at; it only grows, and lines_ is never
    // shortened.
    std::size_t taken_ = 0;
};

inline bool is_sample(const json& j) { return !j.contains("event"); }

// A sample has no "event" key and compares as the empty string, so it matches no named event.
inline bool is_event(const json& j, const char* name) { return j.value("event", "") == name; }

inline std::uint64_t at(const json& j) { return j["monotonic_ns"].get<std::uint64_t>(); }

/// A test's end of the command: SIGTERM is an orderly end (the helper's
/// stdin closed), status 0; a test that failed shows what it printed and
/// `context` (the masters' output).
inline void finish_orderly(ClockCommand& clock, const std::string& context = "") {
    ExitInfo exit = clock.finish();
    EXPECT_TRUE(exit.exited && exit.code == 0) << "mivo-ptp-clock " << exit.describe();
    if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << clock.printed() << context;
    }
}

}  // namespace mivo_ptp::system_tests::clock_command
