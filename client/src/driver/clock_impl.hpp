// The state behind mivo_ptp::Clock, shared by its units: clock.cpp (the
// public calls and the thread), supervisor.cpp (the helper's life: start,
// frames, end, restart) and clock_links.cpp (interface changes).
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "driver/backoff.hpp"
#include "driver/event_set.hpp"
#include "driver/link_watch.hpp"
#include "mivo_ptp/clock.hpp"
#include "mivo_ptp/session.hpp"
#include "model/slave_clock.hpp"
#include "model/snapshot_cell.hpp"

namespace mivo_ptp {

struct Clock::Impl {
    Impl(ClockOptions clock_options, std::filesystem::path helper, detail::EventSet event_set);

    // supervisor.cpp
    /// Starts a helper now; a spawn failure goes the way of any end.
    void launch(std::uint64_t now_ns, const std::string& why);
    /// Reads what the helper wrote and handles it, and its end.
    void pump_helper(std::uint64_t now_ns);
    void on_frame(const Frame& frame, std::uint64_t now_ns);
    /// Both of the helper's streams have ended: reap it (kill it if it
    /// lingers) and classify the end.
    void reap(std::uint64_t now_ns);
    /// The helper is gone: holdover, then a restart or the permanent error.
    void ended(const HelperEnd& end, std::uint64_t now_ns);
    /// Closes the helper's stdin and reaps it within the stop timeout.
    HelperEnd stop_helper(std::uint64_t now_ns);
    /// The end of the helper that wrote `record` last, in this clock's terms.
    HelperEnd classify_end(const std::optional<LogRecord>& record, const ExitInfo& exit) const;
    /// Carries out what the slave clock did: its messages go to the helper
    /// (while one runs), its events wait for the next publish().
    void carry_out(ClockStep step);
    /// The helper is gone: the slave clock holds over.
    void slave_stopped(std::uint64_t now_ns);
    void restart_if_due(std::uint64_t now_ns);
    /// When a silent helper is looked at (stall.hpp), once it has relayed.
    std::optional<std::uint64_t> stall_check_at() const;
    /// Kills a helper that is silent and stopped, as if it had ended.
    void check_stall(std::uint64_t now_ns);
    void schedule_restart(std::uint64_t at_ns, std::string reason);

    // clock_links.cpp
    void read_links(std::uint64_t now_ns);

    /// One round of work (Clock::process()); false, doing nothing, while
    /// another runs.
    bool process();
    void push_event(ClockEvent event);
    void publish();
    std::optional<std::uint64_t> next_deadline() const;

    ClockOptions options;
    std::filesystem::path helper_path;
    detail::EventSet events;
    SlaveClock slave;
    /// The slave clock's events since the last publish().
    std::vector<ClockEvent> slave_events;
    SnapshotCell cell;
    detail::Backoff backoff;
    std::optional<detail::LinkWatch> links;
    detail::LinkTracker tracker;

    std::optional<HelperSession> session;
    std::uint64_t helper_started_ns = 0;
    /// When the helper last wrote anything, started, or was looked at
    /// for a stall.
    std::uint64_t helper_checked_ns = 0;
    /// The helper has relayed a PTP message: it hears the network.
    bool helper_relayed = false;
    /// The last round stopped at MAX_EVENTS_PER_ROUND: more is queued.
    bool helper_backlog = false;
    bool stdin_closed = false;
    /// Some helper sent its CLOCK_ID: its interfaces were there.
    bool helper_ran = false;
    std::optional<LogRecord> final_record;
    /// When the next helper starts, and why (the helper_restarted reason).
    std::optional<std::uint64_t> restart_at_ns;
    std::string restart_reason;
    bool shut_down = false;

    mutable std::mutex mutex;  // guards what other threads read below
    /// Events not yet taken; an application that never takes them keeps
    /// the latest MAX_QUEUED_EVENTS.
    std::deque<ClockEvent> queue;
    static constexpr std::size_t MAX_QUEUED_EVENTS = 1024;
    /// Queues an event, the oldest one dropped when full; `mutex` held.
    void queue_event(ClockEvent event);
    std::optional<ClockIdentity> identity;
    std::optional<std::string> permanent;
    pid_t pid = 0;
    std::uint64_t starts = 0;

    std::thread thread;
    std::atomic<bool> thread_stop{false};
    std::atomic<bool> processing{false};
};

}  // namespace mivo_ptp
