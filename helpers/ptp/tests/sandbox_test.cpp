// Tests of the locked relay loop, in forked children that lock themselves
// through the same function the helper uses: a call outside the allow-list
// ends the process through the fatal-error path with one record naming the
// call, and the calls of the relay loop still pass.
#include "sandbox.hpp"

#include <csignal>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "fatal_child.hpp"
#include "log.hpp"
#include "record_capture.hpp"

namespace mivo_ptp_helper::sandbox {
namespace {

using testing::ChildEnd;
using testing::run_child;

// For use in a child only. Status 3 marks a lock that could not be set up, which the parent can
// tell from the SIGABRT of a trapped call. Without arguments it locks for the default mode with no
// extra descriptors.
void lock_or_exit(const LockExtras& extras = {}) {
    if (!lock(extras)) {
        ::_exit(3);
    }
}

struct ForbiddenCase {
    const char* name;
    const char* call;  // the name the record must give
    long nr;
    void (*make_call)();
};

TEST(Sandbox, CallOutsideTheListEndsWithOneRecordNamingItAndAbort) {
    // The filter decides before the kernel looks at the arguments, so descriptors 3 and 5 need not
    // be open. Some cases use a call that is allowed with other arguments: raise(SIGUSR1) arrives
    // as tgkill, the call that also delivers the SIGABRT of the fatal path, and the sendto lacks
    // MSG_NOSIGNAL. ::open arrives as openat, hence that name in the record.
    const std::vector<ForbiddenCase> cases = {
        {"a new socket", "socket", SYS_socket, [] { ::socket(AF_INET, SOCK_DGRAM, 0); }},
        {"opening a file", "openat", SYS_openat, [] { ::open("/etc/hostname", O_RDONLY); }},
        {"running a program", "execve", SYS_execve,
         [] {
             char* argv[] = {nullptr};
             ::execve("/bin/true", argv, argv);
         }},
#ifndef __SANITIZE_ADDRESS__
        // The sanitizer runtime reads and writes descriptors of its own
        // (syscall_filter.cpp).
        {"a write to another descriptor", "write", SYS_write, [] { (void)!::write(5, "x", 1); }},
        {"a read from standard error", "read", SYS_read,
         [] {
             char c;
             (void)!::read(2, &c, 1);
         }},
#endif
        {"a send that may raise SIGPIPE", "sendto", SYS_sendto, [] { ::sendto(3, "x", 1, 0, nullptr, 0); }},
        {"another clock", "clock_gettime", SYS_clock_gettime,
         [] {
             // Made as a raw system call, because the C library may answer clock_gettime in user
             // space, where the filter does not see it.
             timespec t{};
             ::syscall(SYS_clock_gettime, CLOCK_BOOTTIME, &t);
         }},
        {"executable memory", "mmap", SYS_mmap,
         [] { ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
        {"a signal other than SIGABRT", "tgkill", SYS_tgkill, [] { ::raise(SIGUSR1); }},
    };
    for (const ForbiddenCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChildEnd end = run_child([&] {
            lock_or_exit();
            c.make_call();
        });
        ASSERT_TRUE(WIFSIGNALED(end.status)) << "status " << end.status;
        // The fatal path runs with the lock already in place, so writing the record and raising
        // SIGABRT must themselves be on the allow-list.
        EXPECT_EQ(WTERMSIG(end.status), SIGABRT);
        std::vector<testing::DecodedRecord> recs = testing::decode_records(end.stderr_bytes);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].level, 1);
        EXPECT_EQ(recs[0].file, "helpers/ptp/panic.cpp");
        // Only the beginning and the end of the text are compared, which leaves the source
        // position in the middle free to change.
        EXPECT_TRUE(recs[0].text.starts_with("Panicked. panicked at helpers/ptp/sandbox.cpp:")) << recs[0].text;
        // On x86-64, for example, the socket case gives "System call socket (41) is not allowed in
        // the relay loop". The number differs between architectures, so it is taken from the SYS_
        // constant.
        std::string want = ":\nSystem call " + std::string(c.call) + " (" + std::to_string(c.nr) +
                           ") is not allowed in the relay loop";
        EXPECT_TRUE(recs[0].text.ends_with(want)) << recs[0].text;
    }
}

// The calls only one mode makes, each on a socket made before the lock.
struct ModeCallCase {
    const char* name;
    const char* call;  // the name the record must give where it traps
    long nr;
    bool kernel_mode_only;  // else: the default mode's only
    void (*make_call)(int socket);
};

// The table is built once, at the first call, and the reference stays valid until the program
// ends.
const std::vector<ModeCallCase>& mode_calls() {
    static const std::vector<ModeCallCase> cases = {
        {"a batched receive", "recvmmsg", SYS_recvmmsg, true,
         [](int fd) {
             // One message with a buffer of one byte is the smallest valid request. The socket is
             // empty and MSG_DONTWAIT keeps the call from waiting, so it returns at once if the
             // filter lets it through.
             char byte = 0;
             iovec io{&byte, 1};
             mmsghdr m{};
             m.msg_hdr.msg_iov = &io;
             m.msg_hdr.msg_iovlen = 1;
             ::recvmmsg(fd, &m, 1, MSG_DONTWAIT, nullptr);
         }},
        {"a read of the error queue", "recvmsg", SYS_recvmsg, true,
         [](int fd) {
             // No buffers are needed, since nothing is queued; the flags are what matters to the
             // filter.
             msghdr m{};
             ::recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
         }},
        {"the realtime clock", "clock_gettime", SYS_clock_gettime, true,
         [](int) {
             // A raw system call for the same reason as with CLOCK_BOOTTIME above: the filter must
             // get to see it.
             timespec t{};
             ::syscall(SYS_clock_gettime, CLOCK_REALTIME, &t);
         }},
        {"a batched write", "writev", SYS_writev, true, [](int) { (void)!::writev(1, nullptr, 0); }},
        {"a one-datagram receive", "recvfrom", SYS_recvfrom, false,
         [](int fd) {
             char byte = 0;
             ::recvfrom(fd, &byte, 1, MSG_DONTWAIT, nullptr, nullptr);
         }},
    };
    return cases;
}

// Each mode's allow-list holds its own calls and not the other mode's.
TEST(Sandbox, EachModeAllowsItsOwnCallsAndTrapsTheOthers) {
    for (const ModeCallCase& c : mode_calls()) {
        for (bool kernel_mode : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (kernel_mode ? " in kernel mode" : " in the default mode"));
            // Made before the fork, because socket is itself refused once the child is locked.
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            ASSERT_GE(fd, 0);
            ChildEnd end = run_child([&] {
                // The child reaches its exit with status 0 only if the call was let through. What
                // the call returned is ignored, since failing for want of data is as good as
                // succeeding here.
                lock_or_exit(LockExtras{{}, kernel_mode});
                c.make_call(fd);
                ::_exit(0);
            });
            ::close(fd);
            // The call passes where the mode it belongs to is the mode locked: recvmmsg (true)
            // passes with kernel_mode true and traps with false, and recvfrom (false) the other
            // way round.
            if (kernel_mode == c.kernel_mode_only) {
                ASSERT_TRUE(WIFEXITED(end.status)) << "status " << end.status << ": " << end.stderr_bytes;
                EXPECT_EQ(WEXITSTATUS(end.status), 0);
                continue;
            }
            ASSERT_TRUE(WIFSIGNALED(end.status)) << "status " << end.status;
            EXPECT_EQ(WTERMSIG(end.status), SIGABRT);
            std::vector<testing::DecodedRecord> recs = testing::decode_records(end.stderr_bytes);
            ASSERT_EQ(recs.size(), 1u);
            std::string want = ":\nSystem call " + std::string(c.call) + " (" + std::to_string(c.nr) +
                               ") is not allowed in the relay loop";
            EXPECT_TRUE(recs[0].text.ends_with(want)) << recs[0].text;
        }
    }
}

// The kernel mode reads the error queue only: a plain recvmsg traps.
TEST(Sandbox, KernelModeReadsNothingButTheErrorQueueWithRecvmsg) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    // The same system call as in the error queue case above, only without MSG_ERRQUEUE, so the
    // filter has to tell the two apart by the flags argument.
    ChildEnd end = run_child([&] {
        lock_or_exit(LockExtras{{}, true});
        msghdr m{};
        ::recvmsg(fd, &m, MSG_DONTWAIT);
        ::_exit(0);
    });
    ::close(fd);
    ASSERT_TRUE(WIFSIGNALED(end.status)) << "status " << end.status;
    std::vector<testing::DecodedRecord> recs = testing::decode_records(end.stderr_bytes);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_TRUE(recs[0].text.ends_with("System call recvmsg (" + std::to_string(SYS_recvmsg) +
                                       ") is not allowed in the relay loop"))
        << recs[0].text;
}

// What the relay loop does after locking: read standard input and a
// descriptor a mode added, write frames and records, read the clock, end.
TEST(Sandbox, CallsOfTheRelayLoopPass) {
    int extra[2];
    ASSERT_EQ(::pipe(extra), 0);
    // Written before the fork, so the byte is already waiting and the child's read cannot block.
    ASSERT_EQ(::write(extra[1], "t", 1), 1);
    ChildEnd end = run_child([&] {
        // The read end keeps its number across the fork, and naming it here is what puts it on the
        // allow-list beside standard input.
        const int readable[] = {extra[0]};
        lock_or_exit(LockExtras{readable});
        char c = 0;
        timespec t{};
        // The child's exit statuses tell the steps apart: 3 for the lock, 4 for the read or the
        // clock, 5 for the memory.
        if (::read(extra[0], &c, 1) != 1 || ::clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
            ::_exit(4);
        }
        // Logging after the lock proves that a record can still be written to standard error.
        MIVO_LOG(Info, "read {} from the extra descriptor", c);
        // 2^20 ints are 4 MiB, well above the size from which glibc's allocator by default asks
        // the kernel for a separate mapping, so a plain mmap without execute rights has to pass.
        // Reading one element back shows that the memory is usable.
        std::vector<int> grown(1 << 20, 1);  // the allocator gets fresh memory
        ::_exit(grown[12345] == 1 ? 0 : 5);
    });
    ::close(extra[0]);
    ::close(extra[1]);
    ASSERT_TRUE(WIFEXITED(end.status)) << "status " << end.status << ": " << end.stderr_bytes;
    EXPECT_EQ(WEXITSTATUS(end.status), 0);
    std::vector<testing::DecodedRecord> recs = testing::decode_records(end.stderr_bytes);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "read t from the extra descriptor");
}

// A wait with a timeout, stopped and continued in the middle, is resumed by
// the kernel with restart_syscall, which must pass too.
TEST(Sandbox, AStoppedAndContinuedWaitResumes) {
    // The child uses this pipe to say that it is running. It writes before it locks, because a
    // write to a descriptor other than the standard ones would trap afterwards.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        (void)!::write(ready[1], "r", 1);
        lock_or_exit();
        ::poll(nullptr, 0, 400);
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child has started, so the pauses below count from there. The child is
    // stopped about 150 ms later and continued after another 50 ms, which leaves roughly half of
    // its 400 ms wait to be resumed. Shortening the wait or lengthening the pauses too far would
    // let it end before the stop.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::usleep(150'000);  // locked, and into the wait
    ::kill(pid, SIGSTOP);
    ::usleep(50'000);
    ::kill(pid, SIGCONT);
    int status = 0;
    // Without WUNTRACED, waitpid reports the child's end and not the stop in between. A trapped
    // restart_syscall would show up as an end by SIGABRT.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
}

TEST(Sandbox, FatalErrorsStillAbortOnceLocked) {
    ChildEnd end = run_child([] {
        lock_or_exit();
        fatal("Too big stdout buffer");
    });
    ASSERT_TRUE(WIFSIGNALED(end.status)) << "status " << end.status;
    EXPECT_EQ(WTERMSIG(end.status), SIGABRT);
    std::vector<testing::DecodedRecord> recs = testing::decode_records(end.stderr_bytes);
    ASSERT_EQ(recs.size(), 1u);
    // The message follows the source position after a colon and a newline, so comparing the end
    // covers the whole message.
    EXPECT_TRUE(recs[0].text.ends_with(":\nToo big stdout buffer")) << recs[0].text;
}

// Root keeps no way back to capabilities once they are dropped: the bits are
// set and locked, so not even a process holding CAP_SETPCAP can clear them.
TEST(Sandbox, RootLocksTheSecurebitsBeforeTheDrop) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root with CAP_SETPCAP";
    }
    // Locked securebits cannot be unlocked again for the life of a process, so only a forked child
    // may take this step.
    ChildEnd end = run_child([] {
        if (!lock_root()) {
            ::_exit(3);
        }
        int bits = ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
        // The bits must match exactly, not just contain these. SECBIT_KEEP_CAPS_LOCKED stands
        // without SECBIT_KEEP_CAPS, which fixes that setting in its off position; the other three
        // settings are switched on and locked.
        const int want = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                         SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
                         SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
        // Tries to clear all the bits at once; the kernel has to refuse because of the locks.
        // Status 4 covers both a wrong set of bits and a successful clearing.
        bool cleared = ::prctl(PR_SET_SECUREBITS, 0, 0, 0, 0) == 0;
        ::_exit(bits == want && !cleared ? 0 : 4);
    });
    ASSERT_TRUE(WIFEXITED(end.status)) << end.stderr_bytes;
    EXPECT_EQ(WEXITSTATUS(end.status), 0);
}

std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }

// The effective set, as /proc shows it (capget may be the denied call).
std::string effective_set() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("CapEff:")) {
            // 7 is the length of "CapEff:", so the search starts behind the label and skips the
            // tab. "CapEff:" followed by a tab and sixteen zeros gives just the zeros.
            return line.substr(line.find_first_not_of(" \t", 7));
        }
    }
    return "(missing)";
}

// Each step of giving up the rights fails with its own chain: reading the
// capabilities is the drop's step even where the securebits step meets it
// first, and the securebits calls keep their own context.
TEST(SandboxDropRights, EachFailingStepEndsWithItsOwnChain) {
    if (geteuid() != 0 || testing::NATIVE_AUDIT_ARCH == 0) {
        GTEST_SKIP() << "needs root with CAP_SETPCAP and a system call filter";
    }
    struct Case {
        std::string name;
        testing::Denial denial;
        std::string want;
    };
    // Both securebits cases go through prctl, so they also name its first argument; that way one
    // request can be denied while the other still works. Each error number differs from its
    // neighbour's or comes with another context, so the expected chain identifies the step that
    // failed.
    const std::vector<Case> cases = {
        {"reading the capabilities", {SYS_capget, EACCES},
         "Failed dropping privileges\n\nCaused by:\n\n  Failed to get current process capabilities\n\n"
         "Caused by:\n\n  Permission denied (os error 13)\n"},
        {"setting the capabilities", {SYS_capset, EPERM},
         "Failed dropping privileges\n\nCaused by:\n\n  Failed to set current process capabilities\n\n"
         "Caused by:\n\n  Operation not permitted (os error 1)\n"},
        {"reading the securebits", {SYS_prctl, EINVAL, PR_GET_SECUREBITS},
         "Failed locking root's capabilities\n\nCaused by:\n\n  Failed reading the securebits\n\n"
         "Caused by:\n\n  Invalid argument (os error 22)\n"},
        {"locking the securebits", {SYS_prctl, EPERM, PR_SET_SECUREBITS},
         "Failed locking root's capabilities\n\nCaused by:\n\n  Failed locking the securebits\n\n"
         "Caused by:\n\n  Operation not permitted (os error 1)\n"},
        {"reading the user identities", {SYS_getresuid, EFAULT},
         "Failed locking root's capabilities\n\nCaused by:\n\n  Failed reading the user identities\n\n"
         "Caused by:\n\n  Bad address (os error 14)\n"},
    };
    // Read in the parent, whose capabilities the forked children inherit, so it is the right value
    // to compare with in each child.
    const std::string before = effective_set();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new child for each case, since filters add up and an earlier denial would otherwise
        // still be in force in the next case.
        std::string report = testing::in_child([&] {
            if (!testing::deny_syscalls({c.denial})) {
                return std::string("filter not installed");
            }
            std::string r = outcome(drop_rights());
            // A step that fails must leave the effective set as it was. The chain ends with a
            // newline, so this verdict stands on a line of its own in the report.
            return r + (effective_set() == before ? "capabilities kept" : "capabilities changed");
        });
        EXPECT_EQ(report, c.want + "capabilities kept");
    }
}

TEST(SandboxDropRights, LocksRootsSecurebitsAndEmptiesTheCapabilities) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root with CAP_SETPCAP";
    }
    std::string report = testing::in_child([] {
        std::string r = outcome(drop_rights());
        // Reading the securebits needs no capability, so it still works after the drop. One locked
        // bit is reported here; the full set is compared in the test of lock_root.
        int bits = ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
        return r + " bits " + std::to_string(bits & SECBIT_NOROOT_LOCKED ? 1 : 0) + " effective " + effective_set();
    });
    // The set is printed as sixteen hexadecimal digits, 64 bits, and all zeros means that no
    // capability is left.
    EXPECT_EQ(report, "ok bits 1 effective 0000000000000000");
}

// The calls of --unicast and --peer-delay pass only where those options
// are given: the unicast receive with its destination address and the frame
// in two pieces in the default mode, the send with a TTL of its own in both.
TEST(Sandbox, UnicastAndPeerDelayAllowTheirCallsOnlyWhenGiven) {
    struct Case {
        const char* name;
        LockExtras extras;
        const char* call;
        long nr;
        bool allowed;
        void (*make_call)(int socket);
    };
    // With flags 0 the call itself would wait for a datagram; the non-blocking socket made below
    // is what lets it return.
    auto recvmsg_plain = [](int fd) {
        msghdr m{};
        ::recvmsg(fd, &m, 0);
    };
    // No pieces are passed, so nothing reaches the child's standard output even where the call is
    // allowed.
    auto writev_stdout = [](int) { (void)!::writev(1, nullptr, 0); };
    // The socket has no peer and no address is given, so the send fails in the kernel and no
    // datagram leaves. Passing the filter is all that is tested.
    auto sendmsg_nosignal = [](int fd) {
        msghdr m{};
        ::sendmsg(fd, &m, MSG_NOSIGNAL);
    };
    // The fields of LockExtras are, in order, the extra descriptors, kernel mode, unicast and peer
    // delay. Each option is tried with and without its flag, and the row {{}, false, true, false}
    // shows that unicast does not open the peer-delay send. Kernel mode refuses the plain recvmsg
    // even with unicast set.
    const Case cases[] = {
        {"unicast receive, default mode", LockExtras{{}, false, true}, "recvmsg", SYS_recvmsg, true, recvmsg_plain},
        {"unicast receive without --unicast", LockExtras{{}, false, false}, "recvmsg", SYS_recvmsg, false,
         recvmsg_plain},
        {"unicast receive, kernel mode (batched instead)", LockExtras{{}, true, true}, "recvmsg", SYS_recvmsg, false,
         recvmsg_plain},
        {"two-piece frame, default mode", LockExtras{{}, false, true}, "writev", SYS_writev, true, writev_stdout},
        {"two-piece frame without --unicast", LockExtras{{}, false, false}, "writev", SYS_writev, false,
         writev_stdout},
        {"peer-delay send, default mode", LockExtras{{}, false, false, true}, "sendmsg", SYS_sendmsg, true,
         sendmsg_nosignal},
        {"peer-delay send, kernel mode", LockExtras{{}, true, false, true}, "sendmsg", SYS_sendmsg, true,
         sendmsg_nosignal},
        {"peer-delay send without --peer-delay", LockExtras{{}, false, true, false}, "sendmsg", SYS_sendmsg, false,
         sendmsg_nosignal},
        {"a send raising SIGPIPE", LockExtras{{}, false, false, true}, "sendmsg", SYS_sendmsg, false,
         [](int fd) {
             // Peer delay is on here and the call is the same as in the allowed rows; only
             // MSG_NOSIGNAL is missing, so the filter must check the flags and not just the call
             // number.
             msghdr m{};
             ::sendmsg(fd, &m, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // As in the mode test, the socket has to exist before the child locks itself, and each
        // case gets a new one.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        ChildEnd end = run_child([&] {
            lock_or_exit(c.extras);
            c.make_call(fd);
            ::_exit(0);
        });
        ::close(fd);
        if (c.allowed) {
            ASSERT_TRUE(WIFEXITED(end.status)) << "status " << end.status << ": " << end.stderr_bytes;
            EXPECT_EQ(WEXITSTATUS(end.status), 0);
            continue;
        }
        // A refused call must not return to the child, whose next step would be an ordinary exit
        // with status 0.
        ASSERT_TRUE(WIFSIGNALED(end.status)) << "status " << end.status;
        std::vector<testing::DecodedRecord> recs = testing::decode_records(end.stderr_bytes);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_TRUE(recs[0].text.ends_with("System call " + std::string(c.call) + " (" + std::to_string(c.nr) +
                                           ") is not allowed in the relay loop"))
            << recs[0].text;
    }
}

}  // namespace
}  // namespace mivo_ptp_helper::sandbox
