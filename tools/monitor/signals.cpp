/*
 * Turns SIGINT and SIGTERM into a descriptor that install() creates and take() reads one signal at
 * a time.
 */
#include "signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/signalfd.h>
#include <unistd.h>

namespace mivo_ptp_monitor::signals {

std::expected<StopSignals, std::string> StopSignals::install() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before the signalfd is made: an unblocked signal would still take its default action
    // and end the process.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        return std::unexpected(std::string("sigprocmask: ") + std::strerror(errno));
    }
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(std::string("signalfd: ") + std::strerror(errno));
    }
    return StopSignals(mivo_ptp::OwnedFd(fd));
}

std::optional<std::string> StopSignals::take() {
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so with nothing pending the read fails at once and gives
    // nullopt.
    if (::read(fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        return std::nullopt;
    }
    return info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace mivo_ptp_monitor::signals
