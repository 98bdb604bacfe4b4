// Test support: runs code that is expected to end the process through the
// fatal-error path in a forked child whose descriptor 2 is a pipe, with the
// hook installed as the entry point installs it, and collects what it wrote
// and how it ended.
#pragma once

#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "panic.hpp"

namespace mivo_ptp_helper::testing {

struct ChildEnd {
    std::string stderr_bytes;
    int status;
};

template <typename F>
ChildEnd run_child(F body) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(p[1], 2);
        ::close(p[0]);
        ::close(p[1]);
        set_panic_hook(panic_hook);
        // Outside the test framework's catch, as in the helper: an escaping
        // exception ends in std::terminate.
        [&]() noexcept { body(); }();
        ::_exit(0);
    }
    ::close(p[1]);
    ChildEnd end{};
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) end.stderr_bytes.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    ::waitpid(pid, &end.status, 0);
    return end;
}

}  // namespace mivo_ptp_helper::testing
