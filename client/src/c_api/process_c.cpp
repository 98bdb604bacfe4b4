// The helper process behind the C API: a HelperProcess in a heap handle.
#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "c_api/support_c.hpp"
#include "mivo_ptp.h"
#include "mivo_ptp/process.hpp"

// Starts a helper process for C callers and lets them write to it, poll its descriptors and
// collect its exit. The handle owns the HelperProcess: mivo_ptp_spawn() makes it, the other calls
// borrow it, and mivo_ptp_helper_free() ends it. A null handle gives -1 with errno EINVAL where
// there is a result to return. Failures of spawning and writing also leave a text in the caller's
// error buffer.
struct mivo_ptp_helper {
    mivo_ptp::HelperProcess process;
};

namespace {

mivo_ptp_exit to_c(const mivo_ptp::ExitInfo& info) {
    return mivo_ptp_exit{info.exited ? 1 : 0, info.code, info.signal};
}

}  // namespace

extern "C" {

// `argv` follows the execv() convention: the program comes first and a null pointer ends the list.
// The caller owns the returned handle.
mivo_ptp_helper* mivo_ptp_spawn(const char* const* argv, char* error, size_t error_size) {
    if (argv == nullptr || argv[0] == nullptr) {
        mivo_ptp::c_api::copy_text("Failed spawning: no program given", error, error_size);
        return mivo_ptp::c_api::invalid<mivo_ptp_helper*>(nullptr);
    }
    try {
        std::vector<std::string> args;
        // Each argument is copied, so the caller's strings need to last only for this call.
        for (const char* const* arg = argv; arg != nullptr && *arg != nullptr; ++arg) {
            args.emplace_back(*arg);
        }
        std::expected<mivo_ptp::HelperProcess, std::string> process =
            mivo_ptp::HelperProcess::spawn(std::move(args));
        if (!process) {
            mivo_ptp::c_api::copy_text(process.error(), error, error_size);
            return nullptr;
        }
        // If this allocation throws, the process still belongs to the local `process`, which is
        // destroyed before the handler reports the error.
        return new mivo_ptp_helper{std::move(*process)};
    } catch (const std::exception& e) {
        mivo_ptp::c_api::copy_text(std::string("Failed spawning: ") + e.what(), error, error_size);
        return nullptr;
    }
}

// A null helper is fine here, as delete ignores it.
void mivo_ptp_helper_free(mivo_ptp_helper* helper) { delete helper; }

pid_t mivo_ptp_helper_pid(const mivo_ptp_helper* helper) {
    return helper == nullptr ? mivo_ptp::c_api::invalid<pid_t>(-1) : helper->process.pid();
}
int mivo_ptp_helper_stdin_fd(const mivo_ptp_helper* helper) {
    return helper == nullptr ? mivo_ptp::c_api::invalid(-1) : helper->process.stdin_fd();
}
int mivo_ptp_helper_stdout_fd(const mivo_ptp_helper* helper) {
    return helper == nullptr ? mivo_ptp::c_api::invalid(-1) : helper->process.stdout_fd();
}
int mivo_ptp_helper_stderr_fd(const mivo_ptp_helper* helper) {
    return helper == nullptr ? mivo_ptp::c_api::invalid(-1) : helper->process.stderr_fd();
}

// Returns 0 or -1; a null `bytes` is accepted when `size` is 0. A write that fails and one that
// throws look the same to the caller except for the text.
int mivo_ptp_helper_write(mivo_ptp_helper* helper, const uint8_t* bytes, size_t size,
                          int timeout_ms, char* error, size_t error_size) {
    if (helper == nullptr || !mivo_ptp::c_api::valid_bytes(bytes, size)) {
        mivo_ptp::c_api::copy_text("Invalid argument: a NULL helper or bytes", error, error_size);
        return mivo_ptp::c_api::invalid(-1);
    }
    try {
        std::expected<void, std::string> written = helper->process.write_stdin(
            std::span<const std::uint8_t>(bytes, size), std::chrono::milliseconds(timeout_ms));
        if (!written) {
            mivo_ptp::c_api::copy_text(written.error(), error, error_size);
            return -1;
        }
        return 0;
    } catch (const std::exception& e) {
        mivo_ptp::c_api::copy_text(e.what(), error, error_size);
        return -1;
    }
}

void mivo_ptp_helper_close_stdin(mivo_ptp_helper* helper) {
    if (helper != nullptr) {
        helper->process.close_stdin();
    }
}

// Returns 1 once the exit is known, 0 if the timeout passes without one, and -1 for a null helper.
int mivo_ptp_helper_wait(mivo_ptp_helper* helper, int timeout_ms, mivo_ptp_exit* exit_out) {
    if (helper == nullptr) {
        return mivo_ptp::c_api::invalid(-1);
    }
    // A negative timeout counts as 0, so -1 does not mean waiting forever as it does for poll().
    std::optional<mivo_ptp::ExitInfo> info =
        helper->process.wait(std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms));
    if (!info) {
        return 0;
    }
    // Written only together with a result of 1; after 0 the caller's struct still holds its old
    // contents.
    if (exit_out != nullptr) {
        *exit_out = to_c(*info);
    }
    return 1;
}

// Works from the plain struct alone, so an exit can still be described after its helper was freed.
size_t mivo_ptp_exit_describe(const mivo_ptp_exit* exit_info, char* out, size_t size) {
    if (exit_info == nullptr) {
        mivo_ptp::c_api::copy_text("", out, size);
        return mivo_ptp::c_api::invalid<size_t>(0);
    }
    try {
        mivo_ptp::ExitInfo info{exit_info->exited != 0, exit_info->code, exit_info->signal};
        return mivo_ptp::c_api::copy_text(info.describe(), out, size);
    } catch (...) {
        return mivo_ptp::c_api::copy_text("", out, size);
    }
}

}  // extern "C"
