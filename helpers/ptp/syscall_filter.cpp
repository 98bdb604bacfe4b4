// The allow-lists, one per relay mode: the calls every mode makes, and those
// of the default (user-space stamp) mode or of the kernel-timestamp mode on
// top. Each entry is there for a step the locked process really takes
// (measured with strace -f across the system tests, and per mode with both
// modes relaying, sending and warning); where the C library may reach the
// same step through another call, that one is listed too. Arguments are
// checked where one comparison says enough: a loaded filter costs a fixed
// 50-90 ns per call however it is written, and a comparison adds only 10-40
// (docs/performance.md).
#include "syscall_filter.hpp"

#include <csignal>
#include <ctime>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>

namespace mivo_ptp_helper::sandbox {

namespace {

scmp_arg_cmp arg_is(unsigned arg, scmp_datum_t value) { return {arg, SCMP_CMP_EQ, value, 0}; }

// Only the flag bits in `allowed` may be set in argument `arg`.
scmp_arg_cmp flags_within(unsigned arg, scmp_datum_t allowed) {
    return {arg, SCMP_CMP_MASKED_EQ, ~allowed, 0};
}

// The flag bits `required` are set in argument `arg`; besides them, only
// those in `optional` may be.
scmp_arg_cmp flags_with(unsigned arg, scmp_datum_t required, scmp_datum_t optional) {
    return {arg, SCMP_CMP_MASKED_EQ, ~optional, required};
}

// clang-format off
const std::vector<AllowedCall>& common_calls() {
    static const std::vector<AllowedCall> calls = {
        // The wait of the relay loop; ppoll is the C library's poll where
        // the kernel has no poll call of its own.
#ifdef SYS_poll
        {SCMP_SYS(poll), {}},
#else
        {SCMP_SYS(ppoll), {}},
#endif
        // A wait with a timeout that SIGSTOP interrupted is resumed by the
        // kernel through restart_syscall once the process continues.
        {SCMP_SYS(restart_syscall), {}},
        // Frames from the main process come on standard input only.
        {SCMP_SYS(read), arg_is(0, 0)},
        // Frames go to standard output, log records to standard error.
        {SCMP_SYS(write), arg_is(0, 1)},
        {SCMP_SYS(write), arg_is(0, 2)},
        // Messages of the main process to the network, never raising SIGPIPE.
        {SCMP_SYS(sendto), arg_is(3, MSG_NOSIGNAL)},
        // Stamps, where the clock is not read through the vDSO.
        {SCMP_SYS(clock_gettime), arg_is(0, CLOCK_MONOTONIC)},
        // Error values and the chain rendering allocate; the allocator grows
        // and shrinks its heap, never with executable pages.
        {SCMP_SYS(brk), {}},
        {SCMP_SYS(mmap), arg_is(2, PROT_READ | PROT_WRITE)},
        {SCMP_SYS(munmap), {}},
        // The end: the poller closes its sockets, the process exits.
        {SCMP_SYS(close), {}},
        {SCMP_SYS(exit_group), {}},
        // abort() on the fatal-error path: it unblocks SIGABRT, raises it
        // and, should it come back, resets its action and raises it again.
        {SCMP_SYS(rt_sigprocmask), {}},
        {SCMP_SYS(rt_sigaction), arg_is(0, SIGABRT)},
        {SCMP_SYS(getpid), {}},
        {SCMP_SYS(gettid), {}},
        {SCMP_SYS(tgkill), arg_is(2, SIGABRT)},
    };
    return calls;
}

// The default mode takes one datagram at a time.
const std::vector<AllowedCall>& user_stamp_calls() {
    static const std::vector<AllowedCall> calls = {
        {SCMP_SYS(recvfrom), flags_within(3, MSG_DONTWAIT)},
    };
    return calls;
}

// The kernel-timestamp mode takes a socket's datagrams in batches and writes
// their frames in one writev; it reads its send stamps from the error queue
// (only from there), and brackets the kernel's realtime stamps with readings
// of both clocks. Its wait for a late send stamp is the relay loop's poll
// with a timeout, which a stop resumes with restart_syscall (both common).
const std::vector<AllowedCall>& kernel_stamp_calls() {
    static const std::vector<AllowedCall> calls = {
        {SCMP_SYS(recvmmsg), flags_within(3, MSG_DONTWAIT | MSG_WAITFORONE)},
        {SCMP_SYS(recvmsg), flags_with(2, MSG_ERRQUEUE, MSG_DONTWAIT)},
        {SCMP_SYS(writev), arg_is(0, 1)},
        {SCMP_SYS(clock_gettime), arg_is(0, CLOCK_REALTIME)},
    };
    return calls;
}
// The default mode with --unicast: one datagram at a time with its
// destination address, and its frame in two pieces (head and datagram).
const std::vector<AllowedCall>& user_unicast_calls() {
    static const std::vector<AllowedCall> calls = {
        {SCMP_SYS(recvmsg), arg_is(2, 0)},
        {SCMP_SYS(writev), arg_is(0, 1)},
    };
    return calls;
}

// --peer-delay, in either mode: a message to the peer-delay group leaves
// with its TTL as control data, never raising SIGPIPE.
const std::vector<AllowedCall>& peer_delay_calls() {
    static const std::vector<AllowedCall> calls = {
        {SCMP_SYS(sendmsg), arg_is(2, MSG_NOSIGNAL)},
    };
    return calls;
}
// clang-format on

#ifdef MIVO_SANITIZER_RUNTIME
// Only in the sanitizer build: the calls its runtime makes inside the locked
// process (found by trapping them one by one).
// clang-format off
const std::vector<AllowedCall>& sanitizer_calls() {
    static const std::vector<AllowedCall> calls = {
        // The undefined-behaviour checker tells whether memory is readable by
        // writing it into a fresh pipe.
        {SCMP_SYS(pipe2), {}},
        {SCMP_SYS(write), {}},
        // The address checker's allocator and its fatal-signal set-up.
        {SCMP_SYS(madvise), {}},
        {SCMP_SYS(mprotect), {}},
        {SCMP_SYS(sigaltstack), {}},
        {SCMP_SYS(rt_sigaction), {}},
        // The leak checker at exit: it makes the process dumpable for a
        // moment, starts a tracer task that attaches to it, lists its
        // threads and maps, and waits for the tracer; the two share the
        // runtime's locks (futex when contended, seen under load).
        {SCMP_SYS(prctl), {}},
        {SCMP_SYS(clone), {}},
        {SCMP_SYS(ptrace), {}},
        {SCMP_SYS(wait4), {}},
        {SCMP_SYS(sched_yield), {}},
        {SCMP_SYS(getppid), {}},
        {SCMP_SYS(open), {}},
        {SCMP_SYS(read), {}},
        {SCMP_SYS(lseek), {}},
        {SCMP_SYS(getdents), {}},
        {SCMP_SYS(exit), {}},
        {SCMP_SYS(futex), {}},
    };
    return calls;
}
// clang-format on
#endif

}  // namespace

std::vector<AllowedCall> allowed_calls(const LockExtras& extras) {
    std::vector<AllowedCall> calls = common_calls();
    const std::vector<AllowedCall>& mode = extras.kernel_stamps ? kernel_stamp_calls() : user_stamp_calls();
    calls.insert(calls.end(), mode.begin(), mode.end());
    if (extras.unicast && !extras.kernel_stamps) {
        calls.insert(calls.end(), user_unicast_calls().begin(), user_unicast_calls().end());
    }
    if (extras.peer_delay) {
        calls.insert(calls.end(), peer_delay_calls().begin(), peer_delay_calls().end());
    }
#ifdef MIVO_SANITIZER_RUNTIME
    calls.insert(calls.end(), sanitizer_calls().begin(), sanitizer_calls().end());
#endif
    for (int fd : extras.extra_readable) {
        calls.push_back({SCMP_SYS(read), arg_is(0, static_cast<scmp_datum_t>(fd))});
    }
    return calls;
}

Result<Filter> Filter::build(std::span<const AllowedCall> calls) {
    scmp_filter_ctx raw = seccomp_init(SCMP_ACT_TRAP);
    if (raw == nullptr) {
        return std::unexpected(Error::new_("Failed creating the system call filter"));
    }
    Filter filter(raw);
    if (int rc = seccomp_attr_set(raw, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_TRAP); rc != 0) {
        return std::unexpected(Error::new_("Failed trapping calls of other architectures", IoError::os(-rc)));
    }
    for (const AllowedCall& c : calls) {
        int rc = c.arg ? seccomp_rule_add_exact(raw, SCMP_ACT_ALLOW, c.nr, 1, *c.arg)
                       : seccomp_rule_add_exact(raw, SCMP_ACT_ALLOW, c.nr, 0);
        if (rc != 0) {
            return std::unexpected(Error::new_(fmt::format("Failed allowing system call {}", c.nr), IoError::os(-rc)));
        }
    }
    return filter;
}

Result<void> Filter::load() const {
    if (int rc = seccomp_load(ctx_.get()); rc != 0) {
        return std::unexpected(Error::new_("Failed loading the system call filter", IoError::os(-rc)));
    }
    return {};
}

}  // namespace mivo_ptp_helper::sandbox
