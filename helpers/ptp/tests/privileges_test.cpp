// Tests of raising the priority and dropping the capabilities. Both change
// the calling process for good, so every call runs in a forked child that
// reports back through a pipe; the test process keeps its rights.
#include "privileges.hpp"
#include "thread.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.hpp"

namespace mivo_ptp_helper {
namespace {

using testing::Denial;
using testing::deny_syscalls;
using testing::in_child;
using testing::NATIVE_AUDIT_ARCH;

// One line of /proc/self/status, e.g. status_field("CapEff").
std::string status_field(const std::string& name) {
    // /proc/self refers to the process that opens it, so a call within a child reports the child's
    // own state. Opening the file on every call gives the current values, not those from before a
    // drop.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps a name from matching a longer field name that starts with it. The 2
        // added below skips that colon and the tab after it, leaving just the value.
        if (line.starts_with(name + ":")) {
            return line.substr(name.size() + 2);
        }
    }
    return "(missing)";
}

std::string capability_sets() {
    return "CapInh=" + status_field("CapInh") + " CapPrm=" + status_field("CapPrm") +
           " CapEff=" + status_field("CapEff");
}

// Must agree character by character with what capability_sets() builds: the same labels and order,
// and 16 hexadecimal digits per set.
constexpr const char* EMPTY_SETS = "CapInh=0000000000000000 CapPrm=0000000000000000 CapEff=0000000000000000";

std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave the helper and the test would go on.
#define SKIP_UNLESS_ROOT()                                        \
    if (geteuid() != 0) {                                         \
        GTEST_SKIP() << "needs root to hold the capabilities";   \
    }

TEST(PrivilegesDrop, EmptiesAllThreeSetsAndLeavesTheBoundingSet) {
    if (geteuid() == 0) {
        // There is something to clear.
        ASSERT_NE(status_field("CapEff"), "0000000000000000");
    }
    std::string report = in_child([] {
        // Taken before the drop, so that the child can compare its own bounding set from before
        // and after.
        std::string bounding = status_field("CapBnd");
        std::string r = outcome(privileges::drop());
        return r + " " + capability_sets() + (status_field("CapBnd") == bounding ? " bounding kept" : " bounding changed");
    });
    EXPECT_EQ(report, std::string("ok ") + EMPTY_SETS + " bounding kept");
}

TEST(PrivilegesDrop, SucceedsWhenNothingIsLeftToClear) {
    std::string report = in_child([] {
        // Separate statements fix the order of the two calls. The second one starts with empty
        // sets and still has to report success.
        std::string first = outcome(privileges::drop());
        std::string second = outcome(privileges::drop());
        return first + " " + second + " " + capability_sets();
    });
    EXPECT_EQ(report, std::string("ok ok ") + EMPTY_SETS);
}

TEST(PrivilegesDrop, ReportsEachFailingLibcapStep) {
    if (NATIVE_AUDIT_ARCH == 0) {
        GTEST_SKIP() << "no system call filter for this architecture";
    }
    struct Case {
        std::string name;
        Denial denial;
        std::string want;
    };
    const Case cases[] = {
        {"reading the state", {SYS_capget, EACCES},
         "Failed to get current process capabilities\n\nCaused by:\n\n  Permission denied (os error 13)\n"},
        {"setting the state", {SYS_capset, EPERM},
         "Failed to set current process capabilities\n\nCaused by:\n\n  Operation not permitted (os error 1)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read in the test process; the forked child starts with the same sets, so this is also
        // its state before the drop.
        std::string before = capability_sets();
        std::string report = in_child([&] {
            // Installed inside the child because a system call filter cannot be removed again and
            // would stay with the test process.
            if (!deny_syscalls({c.denial})) {
                return std::string("filter not installed");
            }
            std::string r = outcome(privileges::drop());
            // The sets are read from /proc, not through capget, so this works even in the case
            // that denies capget. No separator is needed, as the error text ends with a line
            // break.
            return r + (capability_sets() == before ? "sets kept" : "sets changed");
        });
        EXPECT_EQ(report, c.want + "sets kept");
    }
}

TEST(ThreadSetPriority, SetsTheHelperNiceValue) {
    SKIP_UNLESS_ROOT();
    std::string report = in_child([] {
        std::string r = outcome(thread::set_priority());
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, 0);
        return r + " nice " + std::to_string(nice);
    });
    EXPECT_EQ(report, "ok nice " + std::to_string(thread::HELPER_NICE));
}

TEST(ThreadSetPriority, FailsWithoutTheRightToLowerTheNiceValue) {
    SKIP_UNLESS_ROOT();
    std::string report = in_child([] {
        // Start from nice 0 with no allowance for unprivileged lowering, then
        // give up the capability that would allow it.
        rlimit no_allowance{0, 0};
        // Done before the drop, since going back to nice 0 from a higher value may itself need the
        // capability. The limit counts from 20 downwards, so an allowance of 0 permits no lowering
        // at all.
        if (setpriority(PRIO_PROCESS, 0, 0) != 0 || setrlimit(RLIMIT_NICE, &no_allowance) != 0) {
            return std::string("setup failed");
        }
        if (!privileges::drop()) {
            return std::string("drop failed");
        }
        // The added context makes the expected report nest two messages above the system error.
        // The nice value of 0 read afterwards shows that the failed call changed nothing.
        std::string r = outcome(context(thread::set_priority(), "Failed to set thread priority"));
        return r + "nice " + std::to_string(getpriority(PRIO_PROCESS, 0));
    });
    EXPECT_EQ(report,
              "Failed to set thread priority\n"
              "\n"
              "Caused by:\n"
              "\n"
              "  Failed to set process priority\n"
              "\n"
              "Caused by:\n"
              "\n"
              "  Permission denied (os error 13)\n"
              "nice 0");
}

}  // namespace
}  // namespace mivo_ptp_helper
