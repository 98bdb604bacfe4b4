// Tests of closing inherited descriptors, in forked children: the calls close
// descriptors for good, and the second way is reached by denying close_range.
#include "descriptors.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.hpp"

namespace mivo_ptp_helper::descriptors {
namespace {

using testing::Denial;
using testing::deny_syscalls;
using testing::in_child;
using testing::NATIVE_AUDIT_ARCH;

// Far above what the test process holds, so the child's report pipe (a low
// number) survives the call.
constexpr unsigned LOWEST = 400;

std::string open_or_closed(int fd) { return ::fcntl(fd, F_GETFD) != -1 ? "open" : errno == EBADF ? "closed" : "?"; }

// Descriptors LOWEST - 1, LOWEST, LOWEST + 1 and a high one are opened, then
// everything from LOWEST on is closed.
std::string close_in_child(const std::vector<Denial>& denials) {
    return in_child([&] {
        const std::vector<int> numbers = {LOWEST - 1, LOWEST, LOWEST + 1, 1000};
        for (int fd : numbers) {
            if (::dup2(0, fd) != fd) {
                return std::string("dup2 failed");
            }
        }
        if (!denials.empty() && !deny_syscalls(denials)) {
            return std::string("filter not installed");
        }
        close_from(LOWEST);
        std::string report;
        for (int fd : numbers) {
            report += std::to_string(fd) + " " + open_or_closed(fd) + "; ";
        }
        return report;
    });
}

TEST(CloseFrom, ClosesFromTheLowestNumberOnEitherWay) {
    if (NATIVE_AUDIT_ARCH == 0) {
        GTEST_SKIP() << "no system call filter for this architecture";
    }
    struct Case {
        const char* name;
        std::vector<Denial> denials;
    };
    const std::vector<Case> cases = {
        {"close_range", {}},
        {"kernel without close_range", {{SYS_close_range, ENOSYS}}},
        {"close_range refused", {{SYS_close_range, EPERM}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(close_in_child(c.denials), "399 open; 400 closed; 401 closed; 1000 closed; ");
    }
}

}  // namespace
}  // namespace mivo_ptp_helper::descriptors
