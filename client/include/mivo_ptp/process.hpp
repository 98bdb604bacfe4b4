// The helper as a child process: started without a shell, wired to the parent
// by three pipes, and always reaped. Every descriptor the parent keeps is
// close-on-exec, so a second child never holds the pipes of the first (which
// would hide the end of input from it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

#include "mivo_ptp/owned_fd.hpp"

namespace mivo_ptp {

/// For fault tests: leave the child's descriptor closed instead of a pipe.
struct SpawnOptions {
    bool close_stdin_fd = false;
    bool close_stdout_fd = false;
    bool close_stderr_fd = false;
    /// Start the child in a session of its own (setsid), so that a signal
    /// from the terminal (Ctrl-C) reaches only the parent, which can then
    /// end the helper the orderly way.
    bool new_session = false;
};

/// A spawn that failed: the text, and the error number of the call that
/// failed (exec's own for a program that cannot be run: EACCES, ENOENT).
struct SpawnError {
    std::string message;
    int error_number = 0;
};

struct ExitInfo {
    bool exited = false;  // true: ended by exit(); false: ended by a signal
    int code = 0;         // exit status when exited
    int signal = 0;       // signal number when not exited
    /// "exited with status 0", "killed by signal 6 (SIGABRT)".
    std::string describe() const;
    friend bool operator==(const ExitInfo&, const ExitInfo&) = default;
};

class HelperProcess {
public:
    static constexpr std::chrono::milliseconds DEFAULT_WRITE_TIMEOUT{10'000};

    /// Starts argv[0] (looked up in PATH unless it holds a slash) with the
    /// given arguments and the parent's environment. The child starts with
    /// every signal at its default action and none blocked.
    static std::expected<HelperProcess, std::string> spawn(std::vector<std::string> argv,
                                                           SpawnOptions options = {});
    /// The same, with the error number kept for callers that decide on it.
    static std::expected<HelperProcess, SpawnError> launch(std::vector<std::string> argv,
                                                           SpawnOptions options = {});

    HelperProcess(HelperProcess&& other) noexcept;
    HelperProcess& operator=(HelperProcess&& other) noexcept;
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    /// Kills the child with SIGKILL and reaps it if it has not been reaped.
    ~HelperProcess();

    pid_t pid() const noexcept { return pid_; }

    /// Parent's ends of the pipes; -1 once closed or when not piped. The
    /// stdin end is non-blocking, the two read ends are too.
    int stdin_fd() const noexcept { return stdin_.get(); }
    int stdout_fd() const noexcept { return stdout_.get(); }
    int stderr_fd() const noexcept { return stderr_.get(); }

    /// Writes all bytes, waiting for room in the pipe at most `timeout`.
    /// A child that no longer reads its stdin gives an error text (EPIPE),
    /// never a SIGPIPE in the parent.
    std::expected<void, std::string> write_stdin(
        std::span<const std::uint8_t> bytes,
        std::chrono::milliseconds timeout = DEFAULT_WRITE_TIMEOUT);

    /// One write without waiting: the number of bytes taken, 0 if the pipe is full.
    std::expected<std::size_t, std::string> write_stdin_some(std::span<const std::uint8_t> bytes);

    /// Closes the parent's end: the child sees end of input.
    void close_stdin() noexcept { stdin_.reset(); }
    /// Closes the parent's read end: the child's next write fails (EPIPE/SIGPIPE).
    void close_stdout() noexcept { stdout_.reset(); }
    void close_stderr() noexcept { stderr_.reset(); }

    /// Reaps the child if it ends within `timeout` (0: only look). Once reaped,
    /// every later call returns the same ExitInfo at once.
    std::optional<ExitInfo> wait(std::chrono::milliseconds timeout);

    /// The ExitInfo if the child has been reaped.
    std::optional<ExitInfo> exit_info() const noexcept { return exit_; }

    /// Sends `signal_number`; an error once the child has been reaped.
    std::expected<void, std::string> kill(int signal_number);

private:
    HelperProcess(pid_t pid, OwnedFd stdin_fd, OwnedFd stdout_fd, OwnedFd stderr_fd) noexcept;
    std::optional<ExitInfo> try_reap();
    void kill_and_reap() noexcept;

    pid_t pid_ = -1;
    OwnedFd stdin_;
    OwnedFd stdout_;
    OwnedFd stderr_;
    std::optional<ExitInfo> exit_;
};

}  // namespace mivo_ptp
