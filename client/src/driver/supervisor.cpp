// The helper's life under the clock. One helper runs at a time; its pipes
// join the clock's epoll set when it starts and leave it when the session
// closes them. Every end goes through ended(): the slave holds over, and
// the supervisor either waits out the backoff before the next helper or,
// for a permanent error, reports it once and starts none.
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <variant>

#include "channel/helper_end.hpp"
#include "driver/clock_impl.hpp"
#include "driver/stall.hpp"

namespace mivo_ptp {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds REAP_TIMEOUT{500};
/// Frames and records handled per round: a flood of them leaves the rest
/// queued for the next round (at once), so that every round ends soon, the
/// snapshot is published and the application's loop runs.
constexpr int MAX_EVENTS_PER_ROUND = 256;

std::uint64_t ns(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); }

}  // namespace

void Clock::Impl::launch(std::uint64_t now_ns, const std::string& why) {
    restart_at_ns.reset();
    SpawnOptions spawn;
    spawn.new_session = true;
    std::expected<HelperProcess, SpawnError> process =
        HelperProcess::launch(helper_argv(options.helper, helper_path.string()), spawn);
    if (!process) {
        ended(classify_spawn_failure(process.error(), helper_path), now_ns);
        return;
    }
    session.emplace(std::move(*process), options.helper.unicast);
    for (int fd : {session->process().stdout_fd(), session->process().stderr_fd()}) {
        (void)events.add(fd);  // only fails for a descriptor that is gone already
    }
    helper_started_ns = now_ns;
    helper_checked_ns = now_ns;
    helper_relayed = false;
    helper_backlog = false;
    stdin_closed = false;
    final_record.reset();
    std::lock_guard lock(mutex);
    pid = session->process().pid();
    if (++starts > 1) {
        queue_event(reason_event(ClockEvent::Kind::helper_restarted, now_ns, why));
    }
}

void Clock::Impl::ended(const HelperEnd& end, std::uint64_t now_ns) {
    session.reset();
    slave_stopped(now_ns);
    {
        std::lock_guard lock(mutex);
        pid = 0;
    }
    if (end.kind == HelperEndKind::permanent) {
        std::lock_guard lock(mutex);
        if (!permanent) {
            permanent = end.reason;
            queue_event(reason_event(ClockEvent::Kind::helper_failed, now_ns, end.reason));
        }
        restart_at_ns.reset();
        return;
    }
    if (shut_down) {
        return;
    }
    if (now_ns - helper_started_ns >= ns(options.timing.healthy_after)) {
        backoff.reset();
    }
    schedule_restart(now_ns + backoff.next_delay(), end.reason);
}

void Clock::Impl::schedule_restart(std::uint64_t at_ns, std::string reason) {
    if (shut_down) {
        return;
    }
    {
        std::lock_guard lock(mutex);
        if (permanent) {
            return;
        }
    }
    if (!restart_at_ns || at_ns < *restart_at_ns) {
        restart_at_ns = at_ns;
        restart_reason = std::move(reason);
    }
}

void Clock::Impl::restart_if_due(std::uint64_t now_ns) {
    if (!restart_at_ns || now_ns < *restart_at_ns) {
        return;
    }
    std::string why = std::move(restart_reason);
    if (session) {
        // Its ports must be free before the next helper binds them.
        stop_helper(now_ns);
        slave_stopped(now_ns);
    }
    launch(now_ns, why);
}

void Clock::Impl::on_frame(const Frame& frame, std::uint64_t now_ns) {
    if (const ClockIdFrame* id = std::get_if<ClockIdFrame>(&frame)) {
        {
            std::lock_guard lock(mutex);
            if (!identity) {
                identity = id->clock_identity;
            }
        }
        // Every later helper keeps the first one's identity.
        options.helper.clock_identity = id->clock_identity;
        helper_ran = true;
        carry_out(slave.on_helper_started(id->clock_identity, now_ns));
    } else if (const SendTimeAckFrame* ack = std::get_if<SendTimeAckFrame>(&frame)) {
        carry_out(slave.on_send_time_ack(*ack, now_ns));
    } else {
        helper_relayed = true;
        carry_out(slave.on_packet(std::get<PacketFrame>(frame), now_ns));
    }
}

void Clock::Impl::pump_helper(std::uint64_t now_ns) {
    if (!session) {
        return;
    }
    bool stdout_closed = false;
    bool stderr_closed = false;
    helper_backlog = false;
    for (int handled = 0;; ++handled) {
        if (handled == MAX_EVENTS_PER_ROUND) {
            helper_backlog = true;
            break;
        }
        SessionEvent event = session->next_event(milliseconds{0});
        if (std::holds_alternative<Timeout>(event)) {
            break;
        }
        helper_checked_ns = now_ns;
        if (FrameEvent* f = std::get_if<FrameEvent>(&event)) {
            on_frame(f->frame, now_ns);
        } else if (RecordEvent* r = std::get_if<RecordEvent>(&event)) {
            if (options.on_record) {
                options.on_record(r->record);
            }
            final_record = std::move(r->record);
        } else {
            stdout_closed = stdout_closed || std::holds_alternative<StdoutClosed>(event);
            stderr_closed = stderr_closed || std::holds_alternative<StderrClosed>(event);
        }
    }
    HelperProcess& process = session->process();
    if ((stdout_closed || process.stdout_fd() < 0) && (stderr_closed || process.stderr_fd() < 0)) {
        reap(now_ns);
    }
}

std::optional<std::uint64_t> Clock::Impl::stall_check_at() const {
    if (!session || !helper_relayed) {
        return std::nullopt;
    }
    return helper_checked_ns + detail::stall_after_ns(slave.sync_log_interval());
}

// Its pipes may hold what it read before it stopped: that goes with it.
void Clock::Impl::check_stall(std::uint64_t now_ns) {
    std::optional<std::uint64_t> at = stall_check_at();
    if (!at || now_ns < *at) {
        return;
    }
    std::uint64_t silent_ns = now_ns - helper_checked_ns;
    helper_checked_ns = now_ns;
    HelperProcess& process = session->process();
    std::optional<char> state = detail::process_state(process.pid());
    if (!state || !detail::stopped_state(*state)) {
        return;  // running: the master is silent, its receipt timeout tells
    }
    (void)process.kill(SIGKILL);
    std::optional<ExitInfo> exit = process.wait(REAP_TIMEOUT);
    ended(HelperEnd{HelperEndKind::failure,
                    fmt::format("the helper sent nothing for {} ms and was stopped (state {}); "
                                "killed it: {}",
                                silent_ns / 1'000'000, *state,
                                exit ? exit->describe() : std::string("not reaped"))},
          now_ns);
}

void Clock::Impl::reap(std::uint64_t now_ns) {
    HelperProcess& process = session->process();
    std::optional<ExitInfo> exit = process.wait(REAP_TIMEOUT);
    if (!exit) {
        (void)process.kill(SIGKILL);
        exit = process.wait(REAP_TIMEOUT);
    }
    ended(classify_end(final_record, exit.value_or(ExitInfo{})), now_ns);
}

// A missing interface ends the supervision only before any helper ran: at
// the start it is a typo or an interface not there yet (the application
// chose whether to wait); after that one went away, and the link watch
// starts a helper when it is back.
HelperEnd Clock::Impl::classify_end(const std::optional<LogRecord>& record, const ExitInfo& exit) const {
    helper_end::EndContext context{stdin_closed, options.wait_for_interfaces || helper_ran,
                                   options.helper.interfaces};
    return helper_end::classify(context, record, exit);
}

void Clock::Impl::carry_out(ClockStep step) {
    for (const OutgoingMessage& out : step.outgoing) {
        if (!session) {
            continue;
        }
        // A helper that no longer reads is ending; its end is seen on its
        // output streams.
        (void)session->send(encode_outgoing_frame(out), milliseconds{1'000});
    }
    std::ranges::move(step.events, std::back_inserter(slave_events));
}

void Clock::Impl::slave_stopped(std::uint64_t now_ns) {
    carry_out(slave.on_helper_stopped(now_ns));
}

HelperEnd Clock::Impl::stop_helper(std::uint64_t now_ns) {
    (void)now_ns;
    if (!session) {
        return HelperEnd{HelperEndKind::orderly, "no helper was running"};
    }
    HelperProcess& process = session->process();
    process.close_stdin();
    stdin_closed = true;
    std::expected<SessionOutput, WaitError> output = session->collect_until_exit(
        std::chrono::duration_cast<milliseconds>(options.timing.stop_timeout));
    HelperEnd end;
    if (!output) {
        (void)process.kill(SIGKILL);
        std::optional<ExitInfo> exit = process.wait(REAP_TIMEOUT);
        end = HelperEnd{HelperEndKind::failure,
                        fmt::format("the helper did not end after its stdin was closed ({}); "
                                    "killed it: {}",
                                    output.error().message,
                                    exit ? exit->describe() : std::string("not reaped"))};
    } else {
        if (!output->records.empty()) {
            final_record = output->records.back();
        }
        end = classify_end(final_record, output->exit);
    }
    session.reset();
    std::lock_guard lock(mutex);
    pid = 0;
    return end;
}

}  // namespace mivo_ptp
