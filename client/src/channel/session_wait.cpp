// The bounded waits of a session. Each one first looks in the backlog, then
// pumps until what it waits for has arrived, the stream it depends on can
// deliver nothing more, or the deadline has passed. A zero timeout still
// pumps once, so that output already in the pipes is seen.
#include <fmt/format.h>

#include <algorithm>

#include "mivo_ptp/session.hpp"

namespace mivo_ptp {
namespace {

using Clock = std::chrono::steady_clock;

WaitError timeout_error(std::string_view waiting_for, std::chrono::milliseconds timeout) {
    return WaitError{WaitError::Kind::Timeout,
                     fmt::format("timed out after {} ms waiting for {}", timeout.count(),
                                 waiting_for)};
}

// Never negative, and rounded up: 0.3 ms left becomes 1 ms, a passed deadline zero.
std::chrono::milliseconds time_left(Clock::time_point deadline) {
    Clock::duration left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration{0});
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

}  // namespace

// Takes the first matching event out of the backlog and leaves the others in their order, so what
// one wait skips is still there for the next.
template <typename Match>
std::optional<SessionEvent> HelperSession::take_first(Match match) {
    auto found = std::ranges::find_if(backlog_, match);
    if (found == backlog_.end()) {
        return std::nullopt;
    }
    SessionEvent event = std::move(*found);
    backlog_.erase(found);
    return event;
}

// Tells whether the stream can still deliver what the caller waits for; nothing means that it can.
// Callers search the backlog first, so that whatever was decoded before a failure or a close is
// still handed out.
std::optional<WaitError> HelperSession::stream_ended_error(StreamId stream,
                                                           std::string_view waiting_for) const {
    // The result of finish() is used only when failed() holds, so what it says about a stream that
    // is still being read does not matter.
    std::expected<void, DecodeError> decoding = stream == StreamId::Stdout
                                                    ? frame_decoder_.finish()
                                                    : record_decoder_.finish();
    bool failed = stream == StreamId::Stdout ? frame_decoder_.failed() : record_decoder_.failed();
    if (failed) {
        return WaitError{WaitError::Kind::DecodeFailed,
                         fmt::format("{} could not be decoded before {} arrived: {}",
                                     stream_name(stream), waiting_for,
                                     decoding.error().describe())};
    }
    // Comes after the decode check, so a stream that both failed and closed is reported with the
    // decode error, the more telling of the two.
    if (!stream_open(stream)) {
        return WaitError{WaitError::Kind::StreamClosed,
                         fmt::format("{} closed before {} arrived", stream_name(stream),
                                     waiting_for)};
    }
    return std::nullopt;
}

// Hands out events of any kind in the order they were queued. Timeout stands for a passed deadline
// as well as for two ended streams, and in the second case it can come well before the timeout is
// over.
SessionEvent HelperSession::next_event(std::chrono::milliseconds timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    // After each pump the loop looks at the backlog before the clock, so an event read by the last
    // pump is returned even if the deadline passed meanwhile.
    for (bool pumped = false;; pumped = true) {
        if (!backlog_.empty()) {
            SessionEvent event = std::move(backlog_.front());
            backlog_.pop_front();
            return event;
        }
        if (pumped && Clock::now() >= deadline) {
            return Timeout{};
        }
        if (!pump(deadline, false)) {
            return Timeout{};  // both streams have ended: nothing more can come
        }
    }
}

// Takes the oldest frame and leaves records and other events in the backlog.
std::expected<Frame, WaitError> HelperSession::wait_for_frame(std::chrono::milliseconds timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    auto is_frame = [](const SessionEvent& e) { return std::holds_alternative<FrameEvent>(e); };
    for (bool pumped = false;; pumped = true) {
        if (std::optional<SessionEvent> event = take_first(is_frame)) {
            return std::get<FrameEvent>(std::move(*event)).frame;
        }
        if (std::optional<WaitError> ended = stream_ended_error(StreamId::Stdout, "a frame")) {
            return std::unexpected(std::move(*ended));
        }
        if (pumped && Clock::now() >= deadline) {
            return std::unexpected(timeout_error("a frame", timeout));
        }
        // The result can be ignored: the check above found stdout open, so there is something to
        // poll, and a close during this pump is seen in the next round.
        pump(deadline, false);
    }
}

// Every round searches the backlog from its start, so the predicate can see the same record many
// times; it should not count calls or keep state. Records that do not match stay queued.
std::expected<LogRecord, WaitError> HelperSession::wait_for_record(
    const RecordPredicate& predicate, std::chrono::milliseconds timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    auto matches = [&predicate](const SessionEvent& e) {
        const RecordEvent* record = std::get_if<RecordEvent>(&e);
        return record != nullptr && predicate(record->record);
    };
    for (bool pumped = false;; pumped = true) {
        if (std::optional<SessionEvent> event = take_first(matches)) {
            return std::get<RecordEvent>(std::move(*event)).record;
        }
        if (std::optional<WaitError> ended =
                stream_ended_error(StreamId::Stderr, "a matching record")) {
            return std::unexpected(std::move(*ended));
        }
        if (pumped && Clock::now() >= deadline) {
            return std::unexpected(timeout_error("a matching record", timeout));
        }
        pump(deadline, false);
    }
}

// Reads until both streams have ended, then reaps the helper, and only then empties the backlog
// into the output. A timeout returns before that step, so the events stay available. Events queued
// before the call are included, those already taken by other waits are not.
std::expected<SessionOutput, WaitError> HelperSession::collect_until_exit(
    std::chrono::milliseconds timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    while (pump(deadline, false)) {
        // The deadline counts as missed only while a stream is open; if the last pump saw both
        // end, the exit is still checked. A stream ends when every holder of its write end has
        // closed it, which includes processes the helper started.
        if (Clock::now() >= deadline &&
            (stream_open(StreamId::Stdout) || stream_open(StreamId::Stderr))) {
            return std::unexpected(timeout_error("the helper's output to end", timeout));
        }
    }
    std::optional<ExitInfo> exit = process_.wait(time_left(deadline));
    if (!exit) {
        return std::unexpected(timeout_error("the helper to exit", timeout));
    }
    SessionOutput output;
    output.exit = *exit;
    for (SessionEvent& event : backlog_) {
        if (FrameEvent* frame = std::get_if<FrameEvent>(&event)) {
            output.frames.push_back(std::move(frame->frame));
        } else if (RecordEvent* record = std::get_if<RecordEvent>(&event)) {
            output.records.push_back(std::move(record->record));
        } else if (DecodeFailure* failure = std::get_if<DecodeFailure>(&event)) {
            output.decode_failures.push_back(std::move(*failure));
        }
    }
    // The frames and records were moved out, so the emptied events must not stay behind.
    backlog_.clear();
    return output;
}

// Success means that the pipe took every byte, not that the helper has read them. After a timeout,
// part of the frame may already be in the pipe, so sending it again from the start would not
// continue it.
std::expected<void, WaitError> HelperSession::send(std::span<const std::uint8_t> frame_bytes,
                                                   std::chrono::milliseconds timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    std::span<const std::uint8_t> rest = frame_bytes;
    for (;;) {
        std::expected<std::size_t, std::string> written = process_.write_stdin_some(rest);
        if (!written) {
            return std::unexpected(WaitError{WaitError::Kind::WriteFailed, written.error()});
        }
        rest = rest.subspan(*written);
        if (rest.empty()) {
            return {};
        }
        if (Clock::now() >= deadline) {
            return std::unexpected(timeout_error("room in the helper's stdin", timeout));
        }
        // Reads the helper's output while waiting for room. A helper stuck on a full stdout pipe
        // would stop reading its stdin, and the two sides would wait for each other.
        pump(deadline, true);
    }
}

}  // namespace mivo_ptp
