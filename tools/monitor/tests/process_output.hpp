// What a child process wrote on its stdout and stderr, read until both end
// or a bound passes: the monitor's tests and the system tests that run the
// monitor read its output the same way.
#pragma once

#include <chrono>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "mivo_ptp/process.hpp"

namespace mivo_ptp_monitor {

struct RunResult {
    mivo_ptp::ExitInfo exit;
    std::string out;
    std::string err;
};

// Reads what is there on the child's stdout and stderr; false once both ended.
inline bool read_some(mivo_ptp::HelperProcess& p, RunResult& r, int timeout_ms) {
    pollfd fds[2] = {{p.stdout_fd(), POLLIN, 0}, {p.stderr_fd(), POLLIN, 0}};
    if (fds[0].fd < 0 && fds[1].fd < 0) return false;
    ::poll(fds, 2, timeout_ms);
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            (i == 0 ? r.out : r.err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            i == 0 ? p.close_stdout() : p.close_stderr();
        }
    }
    return true;
}

// Reads until both streams ended or `bound` passed.
inline void read_until_end(mivo_ptp::HelperProcess& p, RunResult& r, std::chrono::milliseconds bound) {
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end && read_some(p, r, 100)) {
    }
}

}  // namespace mivo_ptp_monitor
