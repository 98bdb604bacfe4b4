/*
 * Gathers a timer, a wake counter and added descriptors in one epoll set, so that a thread can
 * block on a single descriptor. wait() only blocks and reports nothing; take_ready() then polls
 * the set and stores what is ready, and ready() answers from that stored list alone. The set is
 * level-triggered: a fired timer or a wake keeps it readable until clear_timer() or clear_wake()
 * has read it.
 */
#include <cerrno>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "driver/event_set.hpp"
#include "channel/os_error.hpp"

namespace mivo_ptp::detail {

std::uint64_t monotonic_now_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the product so that it is computed in 64 bits: 2 s and 5 ns give
    // 2'000'000'005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

std::expected<EventSet, std::string> EventSet::create() {
    OwnedFd epoll(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) {
        return std::unexpected(os_error("epoll_create1", errno));
    }
    OwnedFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer) {
        return std::unexpected(os_error("timerfd_create", errno));
    }
    OwnedFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) {
        return std::unexpected(os_error("eventfd", errno));
    }
    EventSet set(std::move(epoll), std::move(timer), std::move(wake));
    // The descriptors are taken from the set because the local owners were moved from above.
    for (int fd : {set.timer_.get(), set.wake_.get()}) {
        if (std::expected<void, std::string> added = set.add(fd); !added) {
            return std::unexpected(added.error());
        }
    }
    return set;
}

std::expected<void, std::string> EventSet::add(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    // Adding a descriptor that is already in the set fails with EEXIST, which the caller gets as
    // an error.
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        return std::unexpected(os_error("epoll_ctl", errno));
    }
    return {};
}

void EventSet::arm(std::optional<std::uint64_t> deadline_ns) {
    itimerspec value{};
    if (deadline_ns) {
        // 0 would disarm the timer; a deadline that far back is due anyway.
        std::uint64_t at = *deadline_ns == 0 ? 1 : *deadline_ns;
        // tv_nsec must stay below one second, hence the split: 1'500'000'000 becomes 1 s and
        // 500'000'000 ns.
        value.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000ULL);
        value.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000ULL);
    }
    // Without a deadline the value is all zero, which disarms the timer. it_interval is zero in
    // both cases, so an armed timer fires once.
    timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &value, nullptr);
}

void EventSet::clear_timer() {
    std::uint64_t expirations = 0;
    // The timer is non-blocking: if it has not fired, read fails with EAGAIN and the loop ends.
    while (::read(timer_.get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
}

void EventSet::wake() {
    std::uint64_t one = 1;
    // Writes add up in the eventfd counter, so several wakes before a clear count as one.
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool EventSet::clear_wake() {
    std::uint64_t count = 0;
    ssize_t got = 0;
    while ((got = ::read(wake_.get(), &count, sizeof count)) < 0 && errno == EINTR) {
    }
    return got == sizeof count && count > 0;
}

void EventSet::take_ready() {
    epoll_event events[MAX_READY];
    // At most MAX_READY descriptors are taken per call; others stay ready in the kernel for a
    // later one.
    int n = epoll_wait(epoll_.get(), events, MAX_READY, 0);
    // A failed call returns -1, which is stored as 0, so ready() then finds nothing.
    ready_count_ = n > 0 ? n : 0;
    for (int i = 0; i < ready_count_; ++i) {
        ready_fds_[i] = events[i].data.fd;
    }
}

bool EventSet::ready(int fd) const noexcept {
    for (int i = 0; i < ready_count_; ++i) {
        if (ready_fds_[i] == fd) {
            return true;
        }
    }
    return false;
}

void EventSet::wait(int timeout_ms) {
    epoll_event event{};
    epoll_wait(epoll_.get(), &event, 1, timeout_ms);  // EINTR: the caller looks again
}

}  // namespace mivo_ptp::detail
