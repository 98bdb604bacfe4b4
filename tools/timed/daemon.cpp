// The loop wakes for the clock's descriptor, a stop signal (signalfd) or
// its half-second time-out, and publishes after each wake (and offers
// chrony the snapshot, which sends only after a SYNC): a page written
// at least every 0.5 s stays well inside its 2 s validity, so a reader
// never calls a running daemon's page stale, while a killed daemon's page
// goes stale 2 s after its last write.
#include "daemon.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "chrony_sock.hpp"
#include "driver/time_page_writer.hpp"
#include "events.hpp"
#include "journal.hpp"
#include "mivo_ptp/owned_fd.hpp"
#include "mivo_ptp/time_page.hpp"

namespace mivo_ptp_timed {
namespace {

namespace m = mivo_ptp;

/// Twice per REFRESH_NS, the longest a writer may leave its page alone.
constexpr int WAKE_MS = static_cast<int>(mivo_ptp::time_page::REFRESH_NS / 2'000'000);

std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

/// SIGINT and SIGTERM on a descriptor (blocked for the whole process, so
/// the helper, which starts with every signal unblocked, is not hit).
m::OwnedFd stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    return m::OwnedFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

/// The signal's name once one came, else nullopt.
std::optional<const char*> stop_signal(int fd) {
    signalfd_siginfo info{};
    if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        return std::nullopt;
    }
    return info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
}

class Run {
public:
    Run(m::Clock clock, m::TimePageWriter page, std::optional<ChronySock> chrony)
        : clock_(std::move(clock)), page_(std::move(page)), chrony_(std::move(chrony)) {}

    /// Until a stop signal (0) or a permanent error (1).
    int loop(int signal_fd) {
        for (;;) {
            pollfd fds[2] = {{clock_.fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
            if (::poll(fds, 2, WAKE_MS) < 0 && errno != EINTR) {
                log(Level::error, "Failed to wait: {}", std::strerror(errno));
                return end(1);
            }
            if ((fds[1].revents & POLLIN) != 0) {
                if (std::optional<const char*> name = stop_signal(signal_fd)) {
                    log(Level::info, "{}: ending", *name);
                    return end(0);
                }
            }
            clock_.process();
            for (const m::ClockEvent& e : clock_.take_events()) {
                log_event(e);
            }
            m::ClockSnapshot snapshot = clock_.snapshot();
            page_.publish(snapshot, monotonic_ns());
            if (chrony_) {
                chrony_->offer(snapshot);
            }
            if (std::optional<std::string> error = clock_.permanent_error()) {
                return end(1);
            }
        }
    }

private:
    // The page first: from here on no reader takes the time as fresh.
    int end(int status) {
        page_.end(clock_.snapshot(), monotonic_ns());
        m::HelperEnd e = clock_.shutdown();
        log(e.kind == m::HelperEndKind::orderly ? Level::info : Level::warning, "{}", e.reason);
        log(Level::info, "{} marked as no longer updated", page_.path());
        return status;
    }

    m::Clock clock_;
    m::TimePageWriter page_;
    std::optional<ChronySock> chrony_;
};

}  // namespace

int run(Options o) {
    m::OwnedFd signals = stop_signals();
    if (!signals) {
        log(Level::error, "Failed to create the signal descriptor: {}", std::strerror(errno));
        return 1;
    }
    std::optional<ChronySock> chrony;
    if (!o.chrony_sock.empty()) {
        std::expected<ChronySock, std::string> sock = ChronySock::open(o.chrony_sock);
        if (!sock) {
            log(Level::error, "{}", sock.error());
            return 1;
        }
        chrony.emplace(std::move(*sock));
    }
    std::expected<m::TimePageWriter, std::string> page =
        m::TimePageWriter::create(o.page_dir, o.instance, o.page_mode);
    if (!page) {
        log(Level::error, "{}", page.error());
        return 1;
    }
    bool verbose = o.clock.helper.verbose;
    o.clock.on_record = [verbose](const m::LogRecord& r) { log_record(r, verbose); };
    std::uint8_t domain = o.clock.slave.domain;
    std::expected<m::Clock, std::string> clock = m::Clock::open(std::move(o.clock));
    if (!clock) {
        log(Level::error, "{}", clock.error());
        page->end(m::ClockSnapshot{}, monotonic_ns());
        return 1;
    }
    log(Level::info, "Publishing domain {} to {} (helper pid {})", domain, page->path(), clock->helper_pid());
    if (chrony) {
        log(Level::info, "Sending chrony's SOCK refclock samples to {}", o.chrony_sock);
    }
    Run run(std::move(*clock), std::move(*page), std::move(chrony));
    return run.loop(signals.get());
}

}  // namespace mivo_ptp_timed
