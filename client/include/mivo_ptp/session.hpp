// A running helper with both of its output streams decoded. Everything the
// helper writes becomes an event, kept in order of arrival until taken: the
// waits for a frame or a record take the first match and leave every other
// event queued, so nothing is lost by waiting for one kind of thing.
// Events of the two streams are ordered by when the parent read them; bytes
// that one poll() reports on both streams are taken stdout first.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mivo_ptp/decode_error.hpp"
#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/process.hpp"
#include "mivo_ptp/records.hpp"

namespace mivo_ptp {

enum class StreamId { Stdout, Stderr };

/// "stdout" or "stderr".
std::string_view stream_name(StreamId stream);

struct FrameEvent {
    Frame frame;
};
struct RecordEvent {
    LogRecord record;
};
/// End of the stream: the child closed it or exited.
struct StdoutClosed {};
struct StderrClosed {};
/// The stream's decoder stopped; later bytes of that stream are read and dropped.
struct DecodeFailure {
    StreamId stream;
    DecodeError error;
};
/// Nothing arrived in time, or nothing more can arrive.
struct Timeout {};

using SessionEvent =
    std::variant<FrameEvent, RecordEvent, StdoutClosed, StderrClosed, DecodeFailure, Timeout>;

/// One line for test output.
std::string describe(const SessionEvent& event);

struct WaitError {
    enum class Kind {
        Timeout,       // the time ran out
        StreamClosed,  // the stream ended before a match arrived
        DecodeFailed,  // the stream's decoder stopped before a match arrived
        WriteFailed,   // writing to the helper's stdin failed
    };
    Kind kind;
    std::string message;
};

using RecordPredicate = std::function<bool(const LogRecord&)>;
RecordPredicate text_equals(std::string text);
RecordPredicate text_contains(std::string part);

/// What was left when the helper had gone: the events not yet taken.
struct SessionOutput {
    std::vector<Frame> frames;
    std::vector<LogRecord> records;
    std::vector<DecodeFailure> decode_failures;
    ExitInfo exit;
};

class HelperSession {
public:
    static constexpr std::chrono::milliseconds DEFAULT_SEND_TIMEOUT{10'000};
    /// Bytes taken from a stream per read.
    static constexpr std::size_t READ_CHUNK_SIZE = 64 * 1024;

    /// With --unicast among the arguments, the stdout decoder also takes the
    /// frames of that mode (EVENT_FROM, GENERAL_FROM).
    static std::expected<HelperSession, std::string> start(std::vector<std::string> argv,
                                                           SpawnOptions options = {});
    /// `unicast_frames`: the helper runs with --unicast (see start()).
    explicit HelperSession(HelperProcess process, bool unicast_frames = false);

    /// The child, for pid, kill, close_stdin, wait. Closing its stdout or
    /// stderr here ends that stream for the session without a Closed event.
    HelperProcess& process() noexcept { return process_; }

    /// The oldest event not yet taken, reading as needed for up to `timeout`.
    SessionEvent next_event(std::chrono::milliseconds timeout);

    /// The oldest frame not yet taken.
    std::expected<Frame, WaitError> wait_for_frame(std::chrono::milliseconds timeout);

    /// The oldest record not yet taken that satisfies `predicate`.
    std::expected<LogRecord, WaitError> wait_for_record(const RecordPredicate& predicate,
                                                        std::chrono::milliseconds timeout);

    /// Reads until both streams have ended and reaps the child, all within
    /// `timeout`; returns every event not yet taken, by kind.
    std::expected<SessionOutput, WaitError> collect_until_exit(std::chrono::milliseconds timeout);

    /// Writes the bytes (one or more encoded frames) to the helper's stdin,
    /// reading its output meanwhile so that a helper blocked on writing can
    /// never block us in turn.
    std::expected<void, WaitError> send(std::span<const std::uint8_t> frame_bytes,
                                        std::chrono::milliseconds timeout = DEFAULT_SEND_TIMEOUT);

    /// The records decoded lately, taken or not, in order: for failure
    /// output and the end's reason. At least the latest RECORDS_KEPT (all of
    /// them while there are fewer) and at most twice as many, so that a
    /// helper warning about every datagram of a flood costs bounded memory.
    static constexpr std::size_t RECORDS_KEPT = 256;
    const std::vector<LogRecord>& records_seen() const noexcept { return records_seen_; }
    /// Records decoded but no longer in records_seen().
    std::uint64_t records_dropped() const noexcept { return records_dropped_; }

private:
    using Clock = std::chrono::steady_clock;

    bool pump(Clock::time_point deadline, bool watch_stdin);
    void read_stream(StreamId stream);
    void feed_stream(StreamId stream, std::span<const std::uint8_t> bytes);
    void end_stream(StreamId stream);
    void drain_frames();
    void drain_records();
    template <typename Match>
    std::optional<SessionEvent> take_first(Match match);
    bool stream_open(StreamId stream) const noexcept;
    std::optional<WaitError> stream_ended_error(StreamId stream, std::string_view waiting_for) const;

    HelperProcess process_;
    FrameDecoder frame_decoder_;
    RecordDecoder record_decoder_;
    std::deque<SessionEvent> backlog_;
    std::vector<LogRecord> records_seen_;
    std::uint64_t records_dropped_ = 0;
    std::vector<std::uint8_t> read_buffer_;
};

}  // namespace mivo_ptp
