// The one descriptor an application waits on for the clock: an epoll set
// that holds a timerfd for the clock's deadlines, an eventfd that wakes the
// clock's own thread, and whatever descriptors the driver adds (the
// helper's pipes, which change with every helper, and rtnetlink).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mivo_ptp/owned_fd.hpp"

namespace mivo_ptp::detail {

class EventSet {
public:
    static std::expected<EventSet, std::string> create();

    int fd() const noexcept { return epoll_.get(); }

    /// Watches `fd` for input. A descriptor leaves the set by itself when
    /// it is closed.
    std::expected<void, std::string> add(int fd);

    /// The timer fires at `deadline_ns` (CLOCK_MONOTONIC; one in the past
    /// fires at once); nullopt: disarmed.
    void arm(std::optional<std::uint64_t> deadline_ns);
    /// Takes a fired timer's expiry so that the set is not readable for it.
    void clear_timer();

    /// Makes the set readable (for a thread waiting on it) until cleared.
    void wake();
    bool clear_wake();

    /// Waits for the set to be readable, at most `timeout_ms` (-1: no limit).
    void wait(int timeout_ms);

    /// Whether `fd` is among the descriptors ready now (one epoll_wait
    /// without waiting, kept until the next call of take_ready()).
    void take_ready();
    bool ready(int fd) const noexcept;

private:
    EventSet(OwnedFd epoll, OwnedFd timer, OwnedFd wake)
        : epoll_(std::move(epoll)), timer_(std::move(timer)), wake_(std::move(wake)) {}

    static constexpr int MAX_READY = 16;

    OwnedFd epoll_;
    OwnedFd timer_;
    OwnedFd wake_;
    int ready_fds_[MAX_READY] = {};
    int ready_count_ = 0;
};

/// CLOCK_MONOTONIC in nanoseconds, as the helper stamps.
std::uint64_t monotonic_now_ns() noexcept;

}  // namespace mivo_ptp::detail
