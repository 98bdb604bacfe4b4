// Life of the child after the spawn: writing its input, reaping it within a
// bound, and making sure that it is reaped at the latest by the destructor.
// Waiting polls waitpid(WNOHANG) with short sleeps instead of catching
// SIGCHLD, which would reach into the signal handling of the linking program.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <utility>

#include "mivo_ptp/process.hpp"
#include "channel/os_error.hpp"
#include "channel/quiet_write.hpp"

namespace mivo_ptp {
namespace {

using Clock = std::chrono::steady_clock;

// An exit during a sleep is noticed up to about this much later.
constexpr std::chrono::milliseconds REAP_POLL_INTERVAL{2};

// Turns a waitpid status into an ExitInfo: an exit with status 3 gives {true, 3, 0}, a death by
// SIGKILL gives {false, 0, 9}.
ExitInfo exit_info_from_status(int status) {
    if (WIFEXITED(status)) {
        return ExitInfo{true, WEXITSTATUS(status), 0};
    }
    return ExitInfo{false, 0, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// Rounds up, so that 0.4 ms left polls for 1 ms instead of spinning with a zero timeout. A passed
// deadline gives 0. The cap of 60 seconds keeps the value within int, and a longer wait simply
// takes several polls.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

}  // namespace

HelperProcess::HelperProcess(pid_t pid, OwnedFd stdin_fd, OwnedFd stdout_fd,
                             OwnedFd stderr_fd) noexcept
    : pid_(pid),
      stdin_(std::move(stdin_fd)),
      stdout_(std::move(stdout_fd)),
      stderr_(std::move(stderr_fd)) {}

// The source is left with pid -1 and no exit info, so its destructor does not kill the child that
// now belongs here.
HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
    if (this != &other) {
        // The present child has to go first: once pid_ is overwritten, nothing could reap it any
        // more.
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        exit_ = std::exchange(other.exit_, std::nullopt);
    }
    return *this;
}

HelperProcess::~HelperProcess() { kill_and_reap(); }

// Does nothing without a child or after a reap, because the kernel may have given a reaped pid to
// another process. The blocking waitpid is acceptable here since SIGKILL cannot be caught or
// ignored.
void HelperProcess::kill_and_reap() noexcept {
    if (pid_ <= 0 || exit_) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    // Sets exit_ even when waitpid failed, so that this pid is not signalled again.
    exit_ = reaped == pid_ ? exit_info_from_status(status) : ExitInfo{};
}

// Makes one write, repeated only on EINTR, and returns how many bytes the pipe took, which may be
// fewer than given. A full pipe is not an error but a result of 0; this relies on the descriptor
// being nonblocking.
std::expected<std::size_t, std::string> HelperProcess::write_stdin_some(
    std::span<const std::uint8_t> bytes) {
    if (!stdin_) {
        return std::unexpected(std::string("Failed writing to the helper's stdin: not open"));
    }
    for (;;) {
        ssize_t written = detail::write_without_sigpipe(stdin_.get(), bytes);
        if (written >= 0) {
            return static_cast<std::size_t>(written);
        }
        if (errno == EAGAIN) {
            return 0;
        }
        if (errno != EINTR) {
            return std::unexpected(detail::os_error("Failed writing to the helper's stdin", errno));
        }
    }
}

// Repeats write_stdin_some until all bytes are in the pipe. With room for 65536 of 100000 bytes,
// the first pass leaves 34464 and then polls. The deadline is tested only after a write that took
// nothing.
std::expected<void, std::string> HelperProcess::write_stdin(std::span<const std::uint8_t> bytes,
                                                            std::chrono::milliseconds timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        std::expected<std::size_t, std::string> written = write_stdin_some(bytes);
        if (!written) {
            return std::unexpected(written.error());
        }
        bytes = bytes.subspan(*written);
        if (bytes.empty()) {
            break;
        }
        if (*written == 0 && Clock::now() >= deadline) {
            return std::unexpected(fmt::format(
                "Failed writing to the helper's stdin: no room in the pipe within {} ms",
                timeout.count()));
        }
        // The result of poll is not needed: the next write finds out whether there is room, none
        // yet, or an error such as a gone reader.
        pollfd room{stdin_.get(), POLLOUT, 0};
        ::poll(&room, 1, remaining_ms(deadline));
    }
    return {};
}

// Needs a pid above 0, since waitpid(-1) would reap any child of the program; wait checks that
// first. A result of 0 from waitpid means the child still runs.
std::optional<ExitInfo> HelperProcess::try_reap() {
    for (;;) {
        int status = 0;
        pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) {
            exit_ = exit_info_from_status(status);
            return exit_;
        }
        if (reaped == 0) {
            return std::nullopt;
        }
        if (errno != EINTR) {
            // Reaped behind our back (SIGCHLD ignored, or a stray wait()).
            exit_ = ExitInfo{};
            return exit_;
        }
    }
}

// Gives the stored exit info on later calls, as a child can be reaped only once. It tries to reap
// before it looks at the clock, so a zero timeout still checks once.
std::optional<ExitInfo> HelperProcess::wait(std::chrono::milliseconds timeout) {
    if (exit_ || pid_ <= 0) {
        return exit_;
    }
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (std::optional<ExitInfo> info = try_reap()) {
            return info;
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return std::nullopt;
        }
        // With 0.5 ms left it sleeps 0.5 ms, not the full interval.
        std::this_thread::sleep_for(std::min<Clock::duration>(REAP_POLL_INTERVAL, deadline - now));
    }
}

// Refuses once the child is reaped, when the pid may name a different process. A child that has
// ended but is not yet reaped still holds its pid.
std::expected<void, std::string> HelperProcess::kill(int signal_number) {
    if (pid_ <= 0 || exit_) {
        return std::unexpected(std::string("Failed signalling the helper: already reaped"));
    }
    if (::kill(pid_, signal_number) != 0) {
        return std::unexpected(
            detail::os_error(fmt::format("Failed sending signal {} to {}", signal_number, pid_),
                             errno));
    }
    return {};
}

}  // namespace mivo_ptp
