// mivo_ptp::Clock's public calls: opening (find the helper, make the
// descriptors, start the first helper), one round of work, the thread of
// start(), the read path and the orderly end.
#include <algorithm>
#include <utility>

#include "driver/clock_impl.hpp"

namespace mivo_ptp {
namespace {

// Runs a clock as a series of rounds over one shared Impl. A round reads the ready descriptors,
// gives the slave clock its due work, restarts a helper when its time has come, publishes the
// result and arms the timer for the next deadline. Rounds come from the caller's process() or from
// the thread of start(), never both at once. Readers take the time from the snapshot cell without
// the mutex, while events and helper details pass under it. shutdown() joins the thread before it
// touches the helper.
std::uint64_t ns(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); }

}  // namespace

// Impl declares options first, so the initializers after it read the member already filled, not
// the moved-from parameter.
Clock::Impl::Impl(ClockOptions clock_options, std::filesystem::path helper,
                  detail::EventSet event_set)
    : options(std::move(clock_options)),
      helper_path(std::move(helper)),
      events(std::move(event_set)),
      slave(options.slave),
      backoff(ns(options.timing.restart_base), ns(options.timing.restart_max)),
      tracker(options.helper.interfaces) {
    // The helper reads -c 0x0 as no identity given and chooses one itself.
    if (options.helper.clock_identity == ClockIdentity{}) {
        options.helper.clock_identity.reset();
    }
    // Copied after the reset above, so an all-zero identity shows as none here too.
    identity = options.helper.clock_identity;
    // The mechanism decides what the helper must do beside multicast.
    options.helper.unicast = options.helper.unicast ||
                             options.slave.delay_mechanism == DelayMechanism::hybrid;
    // Or-ed like unicast: the mechanism can switch a mode on, but a mode the caller asked for
    // stays on with e2e as well.
    options.helper.peer_delay = options.helper.peer_delay ||
                                options.slave.delay_mechanism == DelayMechanism::p2p;
}

// The earliest of the pending deadlines, or none when nothing waits. With no slave deadline, a
// restart at 500 and a stall check at 300, the result is 300.
std::optional<std::uint64_t> Clock::Impl::next_deadline() const {
    if (session && helper_backlog) {
        return 0;  // due at once
    }
    // The slave clock's deadline counts only while a helper runs, as process() calls on_time()
    // only then.
    std::optional<std::uint64_t> deadlines[] = {
        session ? slave.next_deadline() : std::nullopt,
        restart_at_ns,
        stall_check_at(),
    };
    std::optional<std::uint64_t> first;
    for (const std::optional<std::uint64_t>& d : deadlines) {
        if (d && (!first || *d < *first)) {
            first = d;
        }
    }
    return first;
}

void Clock::Impl::queue_event(ClockEvent event) {
    if (queue.size() == MAX_QUEUED_EVENTS) {
        queue.pop_front();
    }
    queue.push_back(std::move(event));
}

// The snapshot goes out before the events, so whoever takes one of these events reads a snapshot
// at least as new. The mutex is held only for the queue, and not at all in a round without slave
// events.
void Clock::Impl::publish() {
    cell.publish(slave.snapshot());
    std::vector<ClockEvent> from_slave = std::exchange(slave_events, {});
    if (!from_slave.empty()) {
        std::lock_guard lock(mutex);
        for (ClockEvent& e : from_slave) {
            queue_event(std::move(e));
        }
    }
}

// Only the descriptors epoll reports are read, so that a round caused by
// the timer makes no read that can only fail with EAGAIN.
bool Clock::Impl::process() {
    // The exchange lets one round in at a time; a second caller leaves with false and changes
    // nothing. Its acquire pairs with the release in Done, so a round sees all that the one before
    // it wrote, even on another thread.
    if (processing.exchange(true, std::memory_order_acquire)) {
        return false;
    }
    // Clears the flag on every way out, an exception included; left set, it would refuse all later
    // rounds.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false, std::memory_order_release); }
    } done{processing};
    events.take_ready();
    events.clear_timer();
    std::uint64_t now_ns = detail::monotonic_now_ns();
    if (links && events.ready(links->fd())) {
        read_links(now_ns);
    }
    // Frames left over from the last round sit in the session and make no pipe readable, so
    // helper_backlog alone must lead to the pump.
    if (session && (helper_backlog || events.ready(session->process().stdout_fd()) ||
                    events.ready(session->process().stderr_fd()))) {
        pump_helper(now_ns);
    }
    // Reading may have taken a while: with a fresh time, a deadline that passed meanwhile is
    // served in this round.
    now_ns = detail::monotonic_now_ns();
    if (session) {
        if (std::optional<std::uint64_t> due = slave.next_deadline(); due && *due <= now_ns) {
            carry_out(slave.on_time(now_ns));
            // A send that waited for room read the helper's output meanwhile:
            // what it read is queued in the session, not in the pipes.
            pump_helper(now_ns);
        }
    }
    // Asked again because pump_helper() also handles the helper's end and may have left no
    // session.
    if (session) {
        check_stall(now_ns);
    }
    // The restart comes before publish() so that its effects go out in this round, and arm() comes
    // last because any step above may move a deadline.
    restart_if_due(now_ns);
    publish();
    events.arm(next_deadline());
    return true;
}

std::expected<Clock, std::string> Clock::open(ClockOptions options) {
    if (std::expected<void, std::string> valid = check(options); !valid) {
        return std::unexpected(valid.error());
    }
    std::expected<std::filesystem::path, std::string> helper = find_helper(options.helper_path);
    if (!helper) {
        return std::unexpected(helper.error());
    }
    std::expected<detail::EventSet, std::string> set = detail::EventSet::create();
    if (!set) {
        return std::unexpected(set.error());
    }
    auto impl = std::make_unique<Impl>(std::move(options), std::move(*helper), std::move(*set));
    if (impl->options.watch_links) {
        std::expected<detail::LinkWatch, std::string> links = detail::LinkWatch::open();
        if (!links) {
            return std::unexpected("cannot watch the interfaces: " + links.error());
        }
        if (std::expected<void, std::string> added = impl->events.add(links->fd()); !added) {
            return std::unexpected(added.error());
        }
        impl->links.emplace(std::move(*links));
    }
    impl->launch(detail::monotonic_now_ns(), "");
    // Only a permanent error fails the open; after any other failed start the clock is returned
    // and the restart is left to later rounds. No other thread knows the Impl yet, so no lock is
    // taken.
    if (impl->permanent) {
        return std::unexpected(*impl->permanent);
    }
    // Gives readers a first snapshot and sets the timer before any round has run.
    impl->publish();
    impl->events.arm(impl->next_deadline());
    return Clock(std::move(impl));
}

Clock::Clock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Clock::Clock(Clock&&) noexcept = default;
// The clock being replaced is shut down first, since destroying an Impl whose thread is still
// joinable would terminate the program. A moved-from Clock has no Impl and can only be assigned to
// or destroyed.
Clock& Clock::operator=(Clock&& other) noexcept {
    if (this != &other) {
        if (impl_) {
            shutdown();
        }
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Clock::~Clock() {
    if (impl_) {
        shutdown();
    }
}

int Clock::fd() const noexcept { return impl_->events.fd(); }

// running means the clock's own thread does the rounds; busy means another caller is inside one
// right now.
std::expected<void, ProcessRefusal> Clock::process() {
    if (running()) {
        return std::unexpected(ProcessRefusal::running);
    }
    if (!impl_->process()) {
        return std::unexpected(ProcessRefusal::busy);
    }
    return {};
}

std::expected<void, std::string> Clock::start() {
    if (impl_->thread.joinable()) {
        return std::unexpected(std::string("the clock's thread runs already"));
    }
    impl_->thread_stop = false;
    // The thread holds the Impl, not the Clock, so moving the Clock while it runs leaves the
    // pointer valid.
    Impl* impl = impl_.get();
    try {
        impl_->thread = std::thread([impl] {
            while (!impl->thread_stop.load()) {
                impl->events.wait(-1);
                impl->events.clear_wake();
                // Looked at again after the wait, so that a wake from stop() ends the loop without
                // another round.
                if (!impl->thread_stop.load()) {
                    (void)impl->process();
                }
            }
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("cannot start the clock's thread: ") + e.what());
    }
    return {};
}

void Clock::stop() {
    if (!impl_->thread.joinable()) {
        return;
    }
    // The flag is set before the wake: the other way round, the thread could wake, find it unset,
    // wait again and leave join() hanging.
    impl_->thread_stop = true;
    impl_->events.wake();
    impl_->thread.join();
}

bool Clock::running() const noexcept { return impl_->thread.joinable(); }

std::optional<ClockEvent> Clock::take_event() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->queue.empty()) {
        return std::nullopt;
    }
    ClockEvent event = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    return event;
}

ClockReading Clock::now() const noexcept { return now(detail::monotonic_now_ns()); }

ClockReading Clock::now(std::uint64_t monotonic_ns) const noexcept {
    return impl_->cell.read().at(monotonic_ns);
}

ClockSnapshot Clock::snapshot() const noexcept { return impl_->cell.read(); }

std::optional<MasterInfo> Clock::master() const noexcept {
    // One read serves both fields, so has_master and master belong to the same snapshot.
    ClockSnapshot s = impl_->cell.read();
    return s.has_master ? std::optional<MasterInfo>(s.master) : std::nullopt;
}

std::vector<ClockEvent> Clock::take_events() {
    std::lock_guard lock(impl_->mutex);
    std::vector<ClockEvent> out(std::make_move_iterator(impl_->queue.begin()),
                                std::make_move_iterator(impl_->queue.end()));
    // Drops the moved-from elements under the same lock, so no event can be queued between the
    // move and the clear and be lost.
    impl_->queue.clear();
    return out;
}

// Returns a copy made under the mutex, as do the getters below, because a round on another thread
// may change the value.
std::optional<ClockIdentity> Clock::clock_identity() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->identity;
}

std::optional<std::string> Clock::permanent_error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->permanent;
}

pid_t Clock::helper_pid() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pid;
}

std::uint64_t Clock::helper_starts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->starts;
}

HelperEnd Clock::shutdown() {
    stop();
    if (impl_->shut_down) {
        return HelperEnd{HelperEndKind::orderly, "the clock was shut down already"};
    }
    impl_->shut_down = true;
    // Without this a later process() could still start a new helper.
    impl_->restart_at_ns.reset();
    HelperEnd end = impl_->stop_helper(detail::monotonic_now_ns());
    // The time is read anew because stopping the helper may have used up the stop timeout. The
    // publish that follows lets now() and take_events() show the holdover after the end.
    impl_->slave_stopped(detail::monotonic_now_ns());
    impl_->publish();
    return end;
}

}  // namespace mivo_ptp
