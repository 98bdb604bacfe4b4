// What the lock adds to each system call of the relay loop: the calls of one
// datagram's road, each timed in a loop by two processes on one CPU that take
// turns, this one unlocked and a child locked by `sandbox::lock` with the
// helper's own filter for the mode named on the command line. Taking turns
// puts the same disturbance of a shared machine on both figures of a pair.
// Prints, per call, the median and min-max of the pairs' differences, and the
// sum of the medians over the calls the mode makes per datagram.
//
//   ptp-bench-lock-calls [user|kernel]
//
// The calls find nothing to do (an empty socket, a zero-timeout wait, a
// write to /dev/null), so what is timed is the way into the kernel and out,
// where the filter runs. The locked child may only make allowed calls: it
// takes its turns on standard input and reports on standard error, both
// pipes to this process.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.hpp"

namespace {

constexpr int CALLS = 50'000;
constexpr int REPETITIONS = 41;

std::uint64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

struct Call {
    const char* name;
    bool user_mode;    // on the default mode's road
    bool kernel_mode;  // on the kernel-timestamp mode's road
    void (*make)(int socket);
};

const std::array<Call, 6> ROAD = {{
    {"poll (nothing ready, timeout 0)", true, true,
     [](int fd) {
         pollfd entry{fd, POLLIN, 0};
         ::poll(&entry, 1, 0);
     }},
    {"recvfrom (would block)", true, false,
     [](int fd) {
         char byte;
         ::recvfrom(fd, &byte, 1, MSG_DONTWAIT, nullptr, nullptr);
     }},
    {"recvmmsg (would block)", false, true,
     [](int fd) {
         char byte;
         iovec io{&byte, 1};
         mmsghdr m{};
         m.msg_hdr.msg_iov = &io;
         m.msg_hdr.msg_iovlen = 1;
         ::recvmmsg(fd, &m, 1, MSG_DONTWAIT, nullptr);
     }},
    {"write to fd 1 (/dev/null)", true, false, [](int) { (void)!::write(1, "x", 1); }},
    {"writev to fd 1 (/dev/null)", false, true,
     [](int) {
         iovec io{const_cast<char*>("x"), 1};
         (void)!::writev(1, &io, 1);
     }},
    {"getpid (allowed without conditions)", false, false, [](int) { ::syscall(SYS_getpid); }},
}};

double ns_per_call(const Call& c, int fd) {
    std::uint64_t start = now_ns();
    for (int i = 0; i < CALLS; ++i) {
        c.make(fd);
    }
    return static_cast<double>(now_ns() - start) / CALLS;
}

void say(const char* text) { (void)!::write(2, text, std::strlen(text)); }

// The locked child: for each call index read on fd 0, times that call and
// writes the figure to fd 2; ends at end of input.
[[noreturn]] void locked_child(bool kernel, int fd) {
    if (!mivo_ptp_helper::sandbox::lock(mivo_ptp_helper::sandbox::LockExtras{{}, kernel})) {
        ::_exit(1);
    }
    unsigned char index = 0;
    while (::read(0, &index, 1) == 1 && index < ROAD.size()) {
        double figure = ns_per_call(ROAD[index], fd);
        (void)!::write(2, &figure, sizeof figure);
    }
    ::_exit(0);
}

bool on_road(const Call& c, bool kernel) { return kernel ? c.kernel_mode : c.user_mode; }

}  // namespace

int main(int argc, char** argv) {
    const bool kernel = argc > 1 && std::string_view(argv[1]) == "kernel";
    int null = ::open("/dev/null", O_WRONLY);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int turns[2], figures[2];
    cpu_set_t one{};
    CPU_SET(static_cast<int>(sched_getcpu() < 0 ? 0 : sched_getcpu()), &one);
    if (null < 0 || fd < 0 || ::pipe(turns) != 0 || ::pipe(figures) != 0 ||
        ::sched_setaffinity(0, sizeof one, &one) != 0) {
        say("no /dev/null, socket, pipes or CPU\n");
        return 1;
    }
    const int err = ::dup(2);
    pid_t child = ::fork();
    if (child == 0) {
        if (::dup2(turns[0], 0) != 0 || ::dup2(figures[1], 2) != 2 || ::dup2(null, 1) != 1) {
            ::_exit(1);
        }
        // Only this process's own ends stay open, so that it sees the end of
        // its turns when the parent closes them, and holds no stream of the
        // parent's caller.
        for (int d : {turns[0], turns[1], figures[0], figures[1], err, null}) {
            ::close(d);
        }
        locked_child(kernel, fd);
    }
    ::close(turns[0]);
    ::close(figures[1]);
    ::dup2(null, 1);
    std::array<std::array<double, REPETITIONS>, ROAD.size()> differences{};
    for (int r = 0; r < REPETITIONS; ++r) {
        for (std::size_t i = 0; i < ROAD.size(); ++i) {
            const Call& c = ROAD[i];
            if (!on_road(c, kernel) && c.user_mode != c.kernel_mode) {
                continue;
            }
            double unlocked = ns_per_call(c, fd);
            unsigned char index = static_cast<unsigned char>(i);
            double locked = 0;
            if (::write(turns[1], &index, 1) != 1 || ::read(figures[0], &locked, sizeof locked) != sizeof locked) {
                say("the locked child did not answer\n");
                return 1;
            }
            differences[i][static_cast<std::size_t>(r)] = locked - unlocked;
        }
    }
    ::close(turns[1]);
    ::waitpid(child, nullptr, 0);
    ::dup2(err, 2);
    std::array<char, 160> line{};
    std::snprintf(line.data(), line.size(), "mode %s: ns added per call by the lock, median [min-max] of %d pairs\n",
                  kernel ? "kernel" : "user", REPETITIONS);
    say(line.data());
    double road = 0;
    for (std::size_t i = 0; i < ROAD.size(); ++i) {
        const Call& c = ROAD[i];
        if (!on_road(c, kernel) && c.user_mode != c.kernel_mode) {
            continue;
        }
        std::array<double, REPETITIONS> d = differences[i];
        std::sort(d.begin(), d.end());
        double median = d[REPETITIONS / 2];
        std::snprintf(line.data(), line.size(), "  %-38s %+6.1f [%+6.1f..%+6.1f]\n", c.name, median, d.front(),
                      d.back());
        say(line.data());
        if (on_road(c, kernel)) {
            // The default road takes recvfrom twice: the datagram and the
            // would-block that ends the drain.
            road += median * (!kernel && std::string_view(c.name).starts_with("recvfrom") ? 2 : 1);
        }
    }
    std::snprintf(line.data(), line.size(), "  added per datagram on the %s road: %.0f ns\n",
                  kernel ? "kernel-timestamp mode's one-datagram" : "default mode's", road);
    say(line.data());
    return 0;
}
