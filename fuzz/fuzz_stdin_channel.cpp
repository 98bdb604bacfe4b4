// Fuzz target: the main-process channel as the helper reads it. The first
// input byte is the number of interfaces; the rest is the byte stream, put
// into a pipe whose write end is then closed, and read with the real frame
// reading and checking code until it returns an error, as at the end of
// every real stream.
//
// Alongside, the stream is walked by the channel's rules as stated by its
// layout: each call must come to the outcome predicted for the bytes at the
// current stream position (a frame with exactly those fields, a dropped
// frame, or the fatal error), so that a reader that loses its place in the
// stream, accepts what it must refuse or refuses what it must accept is
// caught.
#include <algorithm>
#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "format.hpp"
#include "frame.hpp"
#include "io.hpp"
#include "support.hpp"

namespace {

using mivo_ptp_helper::Error;
using mivo_ptp_helper::FrameType;
using mivo_ptp_helper::Result;
using mivo_ptp_helper::STDIO_BUFFER_SIZE;
using mivo_ptp_helper::StdinFrame;
using mivo_fuzz::check;

using Bytes = std::span<const std::uint8_t>;

// A pipe holding the whole stream, then end of input. The stream goes in at
// once when the pipe can hold it; otherwise a writer thread feeds it while
// the reader drains the other end.
class StreamPipe {
public:
    explicit StreamPipe(Bytes stream) {
        int fds[2];
        check(::pipe2(fds, O_CLOEXEC) == 0, "pipe created");
        read_fd_ = fds[0];
        int write_fd = fds[1];
        if (stream.size() > 65536) {
            ::fcntl(write_fd, F_SETPIPE_SZ, static_cast<int>(stream.size()));
        }
        if (::fcntl(write_fd, F_GETPIPE_SZ) >= static_cast<int>(stream.size())) {
            write_and_close(write_fd, stream);
        } else {
            writer_ = std::thread(write_and_close, write_fd, stream);
        }
    }
    ~StreamPipe() {
        // A reader that stopped before the end of the stream leaves the
        // writer blocked on a full pipe; closing the read end makes its
        // write fail (EPIPE, the signal being ignored), so it ends.
        ::close(read_fd_);
        if (writer_.joinable()) {
            writer_.join();
        }
    }
    StreamPipe(const StreamPipe&) = delete;
    StreamPipe& operator=(const StreamPipe&) = delete;

    int read_fd() const { return read_fd_; }

private:
    static void write_and_close(int fd, Bytes stream) {
        while (!stream.empty()) {
            ssize_t n = ::write(fd, stream.data(), stream.size());
            if (n <= 0) {
                break;
            }
            stream = stream.subspan(static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    int read_fd_ = -1;
    std::thread writer_;
};

// What one read must come to.
struct Expected {
    enum Kind { Frame, Dropped, Fatal } kind;
    std::string error;        // Fatal: the outermost message
    Bytes body;               // Frame: the frame body in the stream
    std::uint8_t type = 0;
};

// The channel's rules, walked over the stream.
class ChannelModel {
public:
    ChannelModel(Bytes stream, std::size_t interface_count) : rest_(stream), count_(interface_count) {}

    Expected next() {
        if (rest_.size() < 3) {
            rest_ = {};
            return {Expected::Fatal, "Failed reading packet header from stdin", {}};
        }
        std::size_t size = (static_cast<std::size_t>(rest_[0]) << 8) | rest_[1];
        std::uint8_t type = rest_[2];
        rest_ = rest_.subspan(3);
        if (size > 8204) {
            return {Expected::Fatal, fmt::format("Invalid packet size on stdin {}", size), {}};
        }
        if (rest_.size() < size) {
            rest_ = {};
            return {Expected::Fatal, "Failed reading packet body from stdin", {}};
        }
        Bytes body = rest_.first(size);
        rest_ = rest_.subspan(size);
        if (type > 1) {
            return {Expected::Dropped, {}, {}};
        }
        if (size < 43) {
            return {Expected::Fatal, "Invalid packet body size", {}};
        }
        if (body[0] >= count_) {
            return {Expected::Dropped, {}, {}};
        }
        return {Expected::Frame, {}, body, type};
    }

private:
    Bytes rest_;
    std::size_t count_;
};

std::uint64_t be64(Bytes d) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        v = (v << 8) | d[i];
    }
    return v;
}

void check_frame(const Expected& want, const StdinFrame& got, std::span<const std::uint8_t> buffer,
                 std::size_t interface_count) {
    check(got.size >= 43 && got.size <= 8204, "accepted size within 43..8204");
    check(got.interface_index < interface_count, "accepted index below the interface count");
    check(got.ptp_message.size() == got.size - 9u, "message size is size - 9");
    check(got.ptp_message.data() == buffer.data() + 9, "message follows the fields in the buffer");
    check(got.size == want.body.size(), "size of the frame in the stream",
          fmt::format("{} != {}", got.size, want.body.size()));
    check(static_cast<std::uint8_t>(got.type) == want.type, "type of the frame in the stream");
    check(got.interface_index == want.body[0], "interface index of the frame in the stream");
    check(got.timestamp == be64(want.body.subspan(1)), "timestamp of the frame in the stream");
    check(std::equal(got.ptp_message.begin(), got.ptp_message.end(), want.body.begin() + 9),
          "message bytes of the frame in the stream");
}

void check_fatal(const Expected& want, const Error& got) {
    check(got.message() == want.error, "fatal error", got.message() + " != " + want.error);
    bool is_read = want.error.starts_with("Failed reading");
    check((got.source() != nullptr) == is_read, "a read failure, and only that, has a cause");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    mivo_fuzz::quiet_stderr(argc, argv);
    // A writer still feeding a pipe whose reader stopped gets EPIPE, not a
    // signal, as in the helper itself.
    ::signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::size_t interface_count = data[0];
    Bytes stream(data + 1, size - 1);
    StreamPipe pipe(stream);
    mivo_ptp_helper::io::imp::Stdin in(pipe.read_fd());
    ChannelModel model(stream, interface_count);
    std::array<std::uint8_t, STDIO_BUFFER_SIZE> buffer{};
    for (;;) {
        Expected want = model.next();
        Result<std::optional<StdinFrame>> got = mivo_ptp_helper::read_stdin_frame(in, buffer, interface_count);
        if (!got) {
            check(want.kind == Expected::Fatal, "an error only where the stream calls for one",
                  got.error().message());
            check_fatal(want, got.error());
            return 0;
        }
        check(want.kind != Expected::Fatal, "the error the stream calls for", want.error);
        check(got->has_value() == (want.kind == Expected::Frame), "a frame exactly where the stream has one");
        if (got->has_value()) {
            check_frame(want, **got, buffer, interface_count);
        }
    }
}
