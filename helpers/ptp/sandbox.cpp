// Locking the process down once it relays.
//
// The SIGSYS handler may run inside any call of the relay loop, the
// allocator's included, so it allocates nothing and takes no lock: the names
// of the system calls are resolved into a fixed table while the filter is
// built (libseccomp's resolver allocates), and the record is formatted into a
// buffer on the stack.
#include "sandbox.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include <linux/securebits.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "panic.hpp"
#include "privileges.hpp"
#include "syscall_filter.hpp"

namespace mivo_ptp_helper::sandbox {

namespace {

// Above the highest call number of the architectures the helper is built for.
constexpr std::size_t NAMED_CALLS = 512;
constexpr std::size_t NAME_SIZE = 32;
std::array<std::array<char, NAME_SIZE>, NAMED_CALLS> call_names{};
std::uint32_t native_arch = 0;

void resolve_call_names() {
    native_arch = seccomp_arch_native();
    for (std::size_t nr = 0; nr < NAMED_CALLS; ++nr) {
        char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, static_cast<int>(nr));
        if (name != nullptr) {
            std::strncpy(call_names[nr].data(), name, NAME_SIZE - 1);
            std::free(name);
        }
    }
}

[[noreturn]] void on_forbidden_call(int, siginfo_t* info, void*) {
    std::array<char, 128> text{};
    int nr = info->si_syscall;
    bool named = info->si_arch == native_arch && nr >= 0 &&
                 static_cast<std::size_t>(nr) < NAMED_CALLS && call_names[static_cast<std::size_t>(nr)][0] != 0;
    fmt::format_to_n_result<char*> r =
        named ? fmt::format_to_n(text.data(), text.size() - 1, "System call {} ({}) is not allowed in the relay loop",
                                 call_names[static_cast<std::size_t>(nr)].data(), nr)
              : fmt::format_to_n(text.data(), text.size() - 1,
                                 "System call {} of architecture {:#x} is not allowed in the relay loop", nr,
                                 info->si_arch);
    fatal(std::string_view(text.data(), std::min(r.size, text.size() - 1)));
}

Result<void> install_trap_handler() {
    struct sigaction action {};
    action.sa_sigaction = on_forbidden_call;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGSYS, &action, nullptr) != 0) {
        return std::unexpected(Error::new_("Failed installing the SIGSYS handler", IoError::last_os_error()));
    }
    return {};
}

Result<void> set_prctl(int option, unsigned long value, const char* what) {
    if (::prctl(option, value, 0, 0, 0) != 0) {
        return std::unexpected(Error::new_(what, IoError::last_os_error()));
    }
    return {};
}

// The memcheck copy of the helper runs under valgrind, whose own calls a
// filter would judge too (helpers/ptp/CMakeLists.txt).
#ifdef MIVO_MEMCHECK_BUILD
constexpr bool LOAD_FILTER = false;
#else
constexpr bool LOAD_FILTER = true;
#endif

constexpr unsigned long ROOT_SECUREBITS =
    SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED |
    SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;

}  // namespace

Result<void> lock_root() {
    int current = ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
    if (current < 0) {
        return std::unexpected(Error::new_("Failed reading the securebits", IoError::last_os_error()));
    }
    return set_prctl(PR_SET_SECUREBITS, static_cast<unsigned long>(current) | ROOT_SECUREBITS,
                     "Failed locking the securebits");
}

Result<void> drop_rights() {
    constexpr const char* ROOT_LOCK = "Failed locking root's capabilities";
    constexpr const char* DROP = "Failed dropping privileges";
    uid_t real = 0, effective = 0, saved = 0;
    if (::getresuid(&real, &effective, &saved) != 0) {
        return std::unexpected(
            Error::new_(ROOT_LOCK, Error::new_("Failed reading the user identities", IoError::last_os_error())));
    }
    if (real == 0 || effective == 0 || saved == 0) {
        // Reading the capabilities is the first step of dropping them, so a
        // failure there is the drop's, whichever step meets it first.
        Result<bool> may = context(privileges::holds_effective(CAP_SETPCAP), DROP);
        if (!may) {
            return std::unexpected(std::move(may.error()));
        }
        if (*may) {
            if (Result<void> r = context(lock_root(), ROOT_LOCK); !r) {
                return r;
            }
        }
    }
    return context(privileges::drop(), DROP);
}

Result<void> lock(const LockExtras& extras) {
    if (Result<void> r = set_prctl(PR_SET_NO_NEW_PRIVS, 1, "Failed setting no new privileges"); !r) {
        return r;
    }
    if (Result<void> r = set_prctl(PR_SET_DUMPABLE, 0, "Failed making the process undumpable"); !r) {
        return r;
    }
    if (!LOAD_FILTER) {
        return {};
    }
    std::vector<AllowedCall> calls = allowed_calls(extras);
    Result<Filter> filter = context(Filter::build(calls), "Failed building the system call filter");
    if (!filter) {
        return std::unexpected(std::move(filter.error()));
    }
    resolve_call_names();
    if (Result<void> r = install_trap_handler(); !r) {
        return r;
    }
    return filter->load();
}

}  // namespace mivo_ptp_helper::sandbox
