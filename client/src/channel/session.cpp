// Reading the helper's two output streams into the session's backlog. One
// pump is one poll() over the open streams and at most one read from each
// ready stream; the decoders turn what was read into events right away, so
// the backlog always holds every complete frame and record read so far.
#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "mivo_ptp/session.hpp"
#include "channel/os_error.hpp"

namespace mivo_ptp {
namespace {

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

}  // namespace

std::expected<HelperSession, std::string> HelperSession::start(std::vector<std::string> argv,
                                                               SpawnOptions options) {
    // A helper told --unicast frames what it receives with the sender.
    const bool unicast = std::find(argv.begin(), argv.end(), "--unicast") != argv.end();
    std::expected<HelperProcess, std::string> process =
        HelperProcess::spawn(std::move(argv), options);
    if (!process) {
        return std::unexpected(process.error());
    }
    return HelperSession(std::move(*process), unicast);
}

HelperSession::HelperSession(HelperProcess process, bool unicast_frames)
    : process_(std::move(process)), frame_decoder_(unicast_frames), read_buffer_(READ_CHUNK_SIZE) {}

bool HelperSession::stream_open(StreamId stream) const noexcept {
    return (stream == StreamId::Stdout ? process_.stdout_fd() : process_.stderr_fd()) >= 0;
}

bool HelperSession::pump(Clock::time_point deadline, bool watch_stdin) {
    pollfd fds[3];
    StreamId ids[2];
    nfds_t count = 0;
    for (StreamId stream : {StreamId::Stdout, StreamId::Stderr}) {
        if (stream_open(stream)) {
            int fd = stream == StreamId::Stdout ? process_.stdout_fd() : process_.stderr_fd();
            ids[count] = stream;
            fds[count++] = pollfd{fd, POLLIN, 0};
        }
    }
    nfds_t readers = count;
    if (watch_stdin && process_.stdin_fd() >= 0) {
        fds[count++] = pollfd{process_.stdin_fd(), POLLOUT, 0};
    }
    if (count == 0) {
        return false;
    }
    if (::poll(fds, count, remaining_ms(deadline)) <= 0) {
        return true;  // timeout or EINTR; the callers check the deadline
    }
    for (nfds_t i = 0; i < readers; ++i) {
        if (fds[i].revents != 0) {
            read_stream(ids[i]);
        }
    }
    return true;
}

void HelperSession::read_stream(StreamId stream) {
    int fd = stream == StreamId::Stdout ? process_.stdout_fd() : process_.stderr_fd();
    ssize_t got = ::read(fd, read_buffer_.data(), read_buffer_.size());
    if (got > 0) {
        feed_stream(stream, std::span(read_buffer_).first(static_cast<std::size_t>(got)));
        return;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (got < 0) {
        std::uint64_t at = stream == StreamId::Stdout ? frame_decoder_.offset()
                                                      : record_decoder_.offset();
        backlog_.push_back(DecodeFailure{stream, DecodeError{detail::os_error("read", errno), at}});
    }
    end_stream(stream);
}

void HelperSession::feed_stream(StreamId stream, std::span<const std::uint8_t> bytes) {
    if (stream == StreamId::Stdout) {
        if (!frame_decoder_.failed()) {
            frame_decoder_.feed(bytes);
            drain_frames();
        }
    } else if (!record_decoder_.failed()) {
        record_decoder_.feed(bytes);
        drain_records();
    }
}

// Both decoders report a failure once, when it happens; end of stream then
// adds no second failure for the same stream.
void HelperSession::end_stream(StreamId stream) {
    if (stream == StreamId::Stdout) {
        if (!frame_decoder_.failed()) {
            if (std::expected<void, DecodeError> done = frame_decoder_.finish(); !done) {
                backlog_.push_back(DecodeFailure{stream, done.error()});
            }
        }
        backlog_.push_back(StdoutClosed{});
        process_.close_stdout();
    } else {
        if (!record_decoder_.failed()) {
            if (std::expected<void, DecodeError> done = record_decoder_.finish(); !done) {
                backlog_.push_back(DecodeFailure{stream, done.error()});
            }
        }
        backlog_.push_back(StderrClosed{});
        process_.close_stderr();
    }
}

void HelperSession::drain_frames() {
    for (;;) {
        std::expected<std::optional<Frame>, DecodeError> next = frame_decoder_.next();
        if (!next) {
            backlog_.push_back(DecodeFailure{StreamId::Stdout, next.error()});
            return;
        }
        if (!next->has_value()) {
            return;
        }
        backlog_.push_back(FrameEvent{std::move(**next)});
    }
}

void HelperSession::drain_records() {
    for (;;) {
        std::expected<std::optional<LogRecord>, DecodeError> next = record_decoder_.next();
        if (!next) {
            backlog_.push_back(DecodeFailure{StreamId::Stderr, next.error()});
            return;
        }
        if (!next->has_value()) {
            return;
        }
        // The oldest half goes at once: a move of RECORDS_KEPT records
        // every RECORDS_KEPT records, not one per record.
        if (records_seen_.size() == 2 * RECORDS_KEPT) {
            records_seen_.erase(records_seen_.begin(),
                                records_seen_.begin() + static_cast<std::ptrdiff_t>(RECORDS_KEPT));
            records_dropped_ += RECORDS_KEPT;
        }
        records_seen_.push_back(**next);
        backlog_.push_back(RecordEvent{std::move(**next)});
    }
}

}  // namespace mivo_ptp
