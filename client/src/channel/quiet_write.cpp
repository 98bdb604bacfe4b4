/*
 * Makes one write with SIGPIPE blocked in the calling thread, and on EPIPE takes the signal just
 * raised off the pending set before the old mask returns, so a gone reader shows up only as an
 * error.
 */
#include "channel/quiet_write.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace mivo_ptp::detail {

ssize_t write_without_sigpipe(int fd, std::span<const std::uint8_t> bytes) noexcept {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    // A SIGPIPE pending from elsewhere is not ours to swallow.
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    int saved_errno = errno;
    if (written < 0 && saved_errno == EPIPE && !was_pending) {
        timespec no_wait{};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // An interrupted sigtimedwait overwrites errno, which callers read to tell EAGAIN from EPIPE.
    errno = saved_errno;
    return written;
}

}  // namespace mivo_ptp::detail
