// Test support: running code in a forked child that reports back through a
// pipe, and a system call filter that makes chosen calls fail in the calling
// process. Both let a test reach paths that change or break a process for
// good without touching the test process itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mivo_ptp_helper::testing {

// Runs `body` in a forked child and returns the text it reports, or a note
// that the child did not end normally.
inline std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    pid_t pid = fork();
    if (pid < 0) {
        return "fork failed";
    }
    if (pid == 0) {
        close(fds[0]);
        std::string report = body();
        std::size_t done = 0;
        while (done < report.size()) {
            ssize_t n = write(fds[1], report.data() + done, report.size() - done);
            if (n <= 0) {
                _exit(2);
            }
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n = 0;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        report.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child did not end normally; it reported: " + report;
    }
    return report;
}

#if defined(__x86_64__)
constexpr std::uint32_t NATIVE_AUDIT_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t NATIVE_AUDIT_ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t NATIVE_AUDIT_ARCH = 0;
#endif

struct Denial {
    long nr;
    int error;
    // When set, only calls whose first argument (its low 32 bits) is this
    // value fail, e.g. one prctl option.
    std::optional<std::uint32_t> arg0 = std::nullopt;
};

// Makes the listed system calls fail with the given error numbers for the
// rest of the calling process's life. Needs no privilege. The architectures
// above are little-endian, so the low half of an argument comes first.
inline bool deny_syscalls(const std::vector<Denial>& denials) {
    auto stmt = [](std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; };
    auto jeq = [](std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
        return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, jt, jf, k};
    };
    std::vector<sock_filter> prog = {
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jeq(NATIVE_AUDIT_ARCH, 1, 0),
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const Denial& d : denials) {
        const std::uint32_t deny = SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(d.error);
        if (!d.arg0) {
            prog.push_back(jeq(static_cast<std::uint32_t>(d.nr), 0, 1));
            prog.push_back(stmt(BPF_RET | BPF_K, deny));
            continue;
        }
        // The number, then the argument; the number is reloaded for the
        // next denial either way.
        prog.push_back(jeq(static_cast<std::uint32_t>(d.nr), 0, 4));
        prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        prog.push_back(jeq(*d.arg0, 0, 1));
        prog.push_back(stmt(BPF_RET | BPF_K, deny));
        prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    }
    prog.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

}  // namespace mivo_ptp_helper::testing
