// What is left of the privileged process once it relays: no descriptor it
// did not open itself, and (see the locking tests below) no way back to
// rights and no way in for its own user.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netns_fixture.hpp"
#include "proc_info.hpp"

namespace mivo_ptp::system_tests {
namespace {

class HelperConfinement : public NetnsTest {};

// A starting process that leaks descriptors 10 and 251 (as a shell's
// redirections do) into the helper it executes in place.
std::vector<std::string> with_leaked_descriptors(const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"bash", "-c", "exec 10</dev/null 251>/dev/null; exec \"$0\" \"$@\""};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

TEST_F(HelperConfinement, ClosesDescriptorsLeakedByItsStarter) {
    for (std::size_t interfaces : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(interfaces) + " interfaces");
        while (link_count() < interfaces) {
            ASSERT_NO_FATAL_FAILURE(add_link());
        }
        ASSERT_NO_FATAL_FAILURE(start_command(with_leaked_descriptors({helper_path(), "-c", "0x0011223344556677"})));
        std::expected<ClockIdentity, std::string> id = wait_for_clock_id();
        ASSERT_TRUE(id) << id.error();
        std::expected<std::vector<OpenDescriptor>, std::string> open =
            proc_open_descriptors(helper().process().pid());
        ASSERT_TRUE(open) << open.error();
        ASSERT_EQ(open->size(), 3 + 2 * interfaces);
        for (std::size_t i = 0; i < open->size(); ++i) {
            const OpenDescriptor& d = (*open)[i];
            SCOPED_TRACE(std::to_string(d.number) + " " + d.target);
            EXPECT_EQ(d.number, static_cast<int>(i));
            if (i >= 3) {
                EXPECT_TRUE(d.target.starts_with("socket:"));
            }
        }
    }
}

TEST_F(HelperConfinement, RelaysWithNoNewPrivilegesUnderASystemCallFilter) {
    ASSERT_NO_FATAL_FAILURE(start_running_helper({"-c", "0x0011223344556677"}));
    for (auto [field, want] : {std::pair{"NoNewPrivs", "1"}, std::pair{"Seccomp", "2"}}) {
        SCOPED_TRACE(field);
        std::expected<std::string, std::string> value = proc_status_field(helper().process().pid(), field);
        ASSERT_TRUE(value) << value.error();
        EXPECT_EQ(*value, want);
    }
}

// The user the helper runs as in the tests below.
struct User {
    uid_t uid;
    gid_t gid;
};

std::optional<User> nobody() {
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) {
        return std::nullopt;
    }
    return User{pw->pw_uid, pw->pw_gid};
}

// Makes the calling process `user` for good, without supplementary groups.
bool become(const User& user) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(user.gid, user.gid, user.gid) == 0 &&
           ::setresuid(user.uid, user.uid, user.uid) == 0;
}

// Runs `body` in a forked child that has become `user` for good; returns
// what it reports, read through a pipe.
template <typename F>
std::string as_user(const User& user, F body) {
    int p[2];
    if (::pipe(p) != 0) {
        return "pipe failed";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        std::string report = become(user) ? body() : "could not change user";
        (void)!::write(p[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(p[1]);
    std::string report;
    char buf[256];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) {
        report.append(buf, static_cast<std::size_t>(n));
    }
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    return report;
}

// What a process of the same user gets when it tries to trace `target` and
// to take its descriptor 3 (for the helper, its first PTP socket).
std::string probe(pid_t target) {
    std::string report;
    if (::ptrace(PTRACE_ATTACH, target, nullptr, nullptr) == 0) {
        ::waitpid(target, nullptr, __WALL);
        ::ptrace(PTRACE_DETACH, target, nullptr, nullptr);
        report = "attached";
    } else {
        report = std::string("attach: ") + std::strerror(errno);
    }
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, target, 0));
    int fd = pidfd < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, 3, 0));
    report += fd >= 0 ? "; took descriptor 3" : std::string("; pidfd_getfd: ") + std::strerror(errno);
    return report;
}

// A plain process of `user` with a descriptor 3, as the probe's control.
// It is dumpable only once it has executed `sleep` (a change of user makes a
// process undumpable until its next exec), so the caller waits for that.
pid_t start_plain_process(const User& user) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(0, 3) == 3 && become(user)) {
            ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    return pid;
}

TEST_F(HelperConfinement, ItsOwnUserCannotTraceItNorTakeItsSockets) {
    std::optional<User> user = nobody();
    if (!user || !run_command({"setpriv", "--version"})) {
        GTEST_SKIP() << "needs the user nobody and setpriv";
    }
    // As a main process of an unprivileged user starts it: with exactly the
    // two rights it needs, here handed down through the ambient set.
    ASSERT_NO_FATAL_FAILURE(start_command({"setpriv", "--reuid=" + std::to_string(user->uid),
                                           "--regid=" + std::to_string(user->gid), "--clear-groups",
                                           "--inh-caps=+net_bind_service,+sys_nice",
                                           "--ambient-caps=+net_bind_service,+sys_nice", helper_path(), "-c",
                                           "0x0011223344556677"}));
    std::expected<ClockIdentity, std::string> id = wait_for_clock_id();
    ASSERT_TRUE(id) << id.error();
    pid_t helper_pid = helper().process().pid();
    std::expected<std::string, std::string> uid = proc_status_field(helper_pid, "Uid");
    ASSERT_TRUE(uid) << uid.error();
    ASSERT_TRUE(uid->starts_with(std::to_string(user->uid) + "\t")) << *uid;

    // The same probe gets into a plain process of that user, so a refusal
    // below is the helper's doing.
    pid_t plain = start_plain_process(*user);
    ASSERT_GT(plain, 0);
    for (int i = 0; i < 500 && proc_status_field(plain, "Name").value_or("") != "sleep"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string control = as_user(*user, [&] { return probe(plain); });
    ::kill(plain, SIGKILL);
    ::waitpid(plain, nullptr, 0);
    EXPECT_EQ(control, "attached; took descriptor 3");

    EXPECT_EQ(as_user(*user, [&] { return probe(helper_pid); }),
              "attach: Operation not permitted; pidfd_getfd: Operation not permitted");
}

}  // namespace
}  // namespace mivo_ptp::system_tests
