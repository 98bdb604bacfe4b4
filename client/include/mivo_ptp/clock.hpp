// The library clock: PTP time for an application, from a helper that the
// clock starts, watches and starts again. It owns the sans-I/O SlaveClock
// and does its I/O: the helper's frames and records in, the slave's
// DELAY_REQs out, its deadlines on a timer, interface changes from
// rtnetlink. After every round of work it publishes the slave's snapshot,
// from which now() computes the time on any thread without a lock or a
// system call beyond reading CLOCK_MONOTONIC.
//
// Two ways to run it: an application with a poll loop of its own watches
// fd() (one descriptor for the life of the clock, whatever helper runs) and
// calls process() when it is readable; or start() runs that loop on a thread
// of the clock's. Either way, one thread calls process() at a time (a call
// while another runs, or while start()'s thread runs, is refused and does
// nothing); now(), snapshot(), master() and take_events() may be called from
// any thread.
//
// Supervision: a helper that ends is started again after a backoff (1 s,
// doubling to 60 s, back to 1 s after a helper ran for `healthy_after`)
// while the clock holds over. A helper that cannot be executed, refuses its
// arguments, lacks the rights to bind the PTP ports or, at the start, finds
// a named interface missing (unless `wait_for_interfaces`) is reported once
// (a helper_failed event, permanent_error(), with what to do about it) and
// not started again. An interface change that leaves the helper's
// sockets deaf (a link back up, an address change, an interface created
// again) starts a new helper after `link_settle`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mivo_ptp/clock_events.hpp"
#include "mivo_ptp/clock_types.hpp"
#include "mivo_ptp/helper_options.hpp"
#include "mivo_ptp/records.hpp"
#include "mivo_ptp/slave_options.hpp"

namespace mivo_ptp {

/// The supervisor's waits; tests shorten them.
struct ClockTiming {
    std::chrono::nanoseconds restart_base{std::chrono::seconds(1)};
    std::chrono::nanoseconds restart_max{std::chrono::seconds(60)};
    /// A helper that ran this long counts as healthy: the backoff starts over.
    std::chrono::nanoseconds healthy_after{std::chrono::seconds(10)};
    /// After an interface change, before the new helper starts, so that a
    /// burst of changes (link up, then its address) costs one restart.
    std::chrono::nanoseconds link_settle{std::chrono::milliseconds(100)};
    /// How long a helper may take to end after its stdin is closed.
    std::chrono::nanoseconds stop_timeout{std::chrono::seconds(2)};
};

/// Why process() did nothing.
enum class ProcessRefusal {
    busy,     ///< another call of process() runs (another thread, or its on_record)
    running,  ///< start()'s thread runs the clock
};

struct ClockOptions {
    HelperOptions helper;
    /// The helper binary; empty: find_helper("").
    std::string helper_path;
    SlaveOptions slave;
    ClockTiming timing;
    /// Watch rtnetlink and start a new helper when its sockets go deaf.
    bool watch_links = true;
    /// A helper that finds an interface of `helper.interfaces` missing (or
    /// none at all) at the start: false ends the supervision with a
    /// helper_failed event that names it and the interfaces there are (a
    /// typo at a prompt); true restarts it with the backoff, and at once
    /// when the interface appears (a daemon at boot). Once a helper ran,
    /// an interface that goes away is always waited for.
    bool wait_for_interfaces = false;
    /// Called (on the thread running process()) with each log record of
    /// the helper; empty: records are only kept for the end's reason.
    std::function<void(const LogRecord&)> on_record;
};

class Clock {
public:
    /// Finds and starts the helper. Fails when there is no helper, when it
    /// cannot be executed, or when a descriptor of the clock cannot be made;
    /// a helper that starts and then fails is the supervisor's business.
    static std::expected<Clock, std::string> open(ClockOptions options);
    /// Whether open() takes these options: the reason when it does not (a
    /// wait of 0 or below, restart_max below restart_base, a TTL outside
    /// 1 to 255, a DSCP outside 0 to 63, a slave option out of range).
    static std::expected<void, std::string> check(const ClockOptions& options);

    Clock(Clock&&) noexcept;
    Clock& operator=(Clock&&) noexcept;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    /// Stops the thread and ends the helper the orderly way (shutdown()).
    ~Clock();

    /// Readable when process() has work; the same descriptor for the life of
    /// the clock (an epoll set of the helper's pipes, a timer and rtnetlink).
    int fd() const noexcept;

    /// Does the work that is due, without blocking, and publishes the
    /// snapshot. A flood of helper output is taken in rounds of bounded
    /// size: fd() stays readable while some is left.
    std::expected<void, ProcessRefusal> process();

    /// Runs process() on a thread of the clock's until stop() or the end.
    std::expected<void, std::string> start();
    /// Ends start()'s thread (the helper keeps running); nothing if none.
    void stop();
    /// start()'s thread runs.
    bool running() const noexcept;

    /// The time now (CLOCK_MONOTONIC read here), or at a monotonic time.
    ClockReading now() const noexcept;
    ClockReading now(std::uint64_t monotonic_ns) const noexcept;
    ClockSnapshot snapshot() const noexcept;
    /// The master followed (or, in holdover, the one lost).
    std::optional<MasterInfo> master() const noexcept;

    /// Events since the last call, oldest first: the latest 1024 of them
    /// when more came (an application that never takes them loses none of
    /// its memory to them).
    std::vector<ClockEvent> take_events();
    /// The oldest event not yet taken.
    std::optional<ClockEvent> take_event();

    /// Our clock identity: given, or from the first helper's CLOCK_ID.
    std::optional<ClockIdentity> clock_identity() const;
    /// Set once a permanent error has stopped the supervision.
    std::optional<std::string> permanent_error() const;
    /// The running helper's pid, 0 while none runs.
    pid_t helper_pid() const;
    /// Helpers started so far, the first one included.
    std::uint64_t helper_starts() const;

    /// Stops the thread, closes the helper's stdin and reaps it: how it
    /// ended (orderly when it saw the close the way it should). Later calls,
    /// and calls without a helper, return orderly at once.
    HelperEnd shutdown();

    struct Impl;

private:
    explicit Clock(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mivo_ptp
