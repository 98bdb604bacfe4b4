// What the lock adds to each system call of the relay loop: the calls of one
// datagram's road, each timed in a loop in this process, first unlocked,
// then after `sandbox::lock` has loaded the helper's own filter for the mode
// named on the command line. Prints ns per call before and after and the
// difference, and the sum over the calls the mode makes per datagram.
//
//   ptp-bench-lock-calls [user|kernel]
//
// The calls find nothing to do (an empty socket, a zero-timeout wait, a
// write to /dev/null), so what is timed is the way into the kernel and out,
// where the filter runs. Each figure is the least mean of several
// repetitions: on a shared machine the least is the one others disturbed
// least. After the lock only the allowed calls may be made, so the figures
// are written with write(2) to standard error.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "sandbox.hpp"

namespace {

constexpr int CALLS = 200'000;
constexpr int REPETITIONS = 7;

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
    double best = 1e18;
    for (int r = 0; r < REPETITIONS; ++r) {
        std::uint64_t start = now_ns();
        for (int i = 0; i < CALLS; ++i) {
            c.make(fd);
        }
        best = std::min(best, static_cast<double>(now_ns() - start) / CALLS);
    }
    return best;
}

void say(const char* text) { (void)!::write(2, text, std::strlen(text)); }

}  // namespace

int main(int argc, char** argv) {
    const bool kernel = argc > 1 && std::string_view(argv[1]) == "kernel";
    int null = ::open("/dev/null", O_WRONLY);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (null < 0 || fd < 0 || ::dup2(null, 1) != 1) {
        say("no /dev/null or socket\n");
        return 1;
    }
    std::array<double, ROAD.size()> before{};
    for (std::size_t i = 0; i < ROAD.size(); ++i) {
        before[i] = ns_per_call(ROAD[i], fd);
    }
    if (!mivo_ptp_helper::sandbox::lock(mivo_ptp_helper::sandbox::LockExtras{{}, kernel})) {
        say("the lock failed\n");
        return 1;
    }
    std::array<char, 160> line{};
    std::snprintf(line.data(), line.size(), "mode %s: ns per call, unlocked -> locked (difference)\n",
                  kernel ? "kernel" : "user");
    say(line.data());
    double road = 0;
    for (std::size_t i = 0; i < ROAD.size(); ++i) {
        const Call& c = ROAD[i];
        if ((kernel && c.user_mode && !c.kernel_mode) || (!kernel && c.kernel_mode && !c.user_mode)) {
            continue;
        }
        double after = ns_per_call(c, fd);
        std::snprintf(line.data(), line.size(), "  %-38s %7.1f -> %7.1f (%+6.1f)\n", c.name, before[i], after,
                      after - before[i]);
        say(line.data());
        if (kernel ? c.kernel_mode : c.user_mode) {
            // The default road takes recvfrom twice: the datagram and the
            // would-block that ends the drain.
            road += (after - before[i]) * (!kernel && std::string_view(c.name).starts_with("recvfrom") ? 2 : 1);
        }
    }
    std::snprintf(line.data(), line.size(), "  added per datagram on the %s road: %.0f ns\n",
                  kernel ? "kernel-timestamp mode's one-datagram" : "default mode's", road);
    say(line.data());
    return 0;
}
