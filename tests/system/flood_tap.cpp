// The tap's thread polls both descriptors with a short timeout, so that it
// notices a stop request soon, and reads whatever is there. Bytes are taken
// in under the lock, and the stdout headers scanned right away; a frame whose
// body has not fully arrived waits for the next read.
#include "flood_tap.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace mivo_ptp::system_tests {
namespace {

// Also the longest single sleep in wait_until, so it bounds how late a waiting test notices its
// deadline.
constexpr int POLL_PERIOD_MS = 10;
constexpr std::size_t READ_SIZE = 64 * 1024;

// Reads big-endian bytes: 01 3F gives 1 * 256 + 63 = 319. The caller must have checked that
// `width` bytes are there, and a width above 8 would shift the first ones out.
std::uint64_t load_be(const std::uint8_t* p, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

}  // namespace

// Members are initialized in the order of their declaration, and thread_ is declared last. run()
// may start at once and uses the mutex, the flags and the buffers, so they have to exist before
// it.
StreamTap::StreamTap(int stdout_fd, int stderr_fd, std::uint16_t marker_port_number)
    : stdout_fd_(stdout_fd), stderr_fd_(stderr_fd), marker_port_number_(marker_port_number),
      last_read_(std::chrono::steady_clock::now()), thread_(&StreamTap::run, this) {}

StreamTap::~StreamTap() {
    // After stop() the thread is no longer joinable and nothing is left to do. Without this stop,
    // destroying a joinable std::thread would end the test program.
    if (thread_.joinable()) {
        stop();
    }
}

TapOutput StreamTap::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Joined with the lock released, because run() needs the lock to see stopping_. Once it has
    // returned, no reader touches output_ and it can be moved out without locking.
    thread_.join();
    return std::move(output_);
}

void StreamTap::run() {
    std::vector<std::uint8_t> chunk(READ_SIZE);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // read_ready returns nothing, so this is where a failure it recorded ends the loop,
            // for both streams even if only one has ended.
            if (stopping_ || !failure_.empty()) {
                return;
            }
        }
        pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
        // After EINTR the loop goes on with revents still zero from the initializer, so neither
        // stream is read in that round.
        if (::poll(fds, 2, POLL_PERIOD_MS) < 0 && errno != EINTR) {
            std::lock_guard lock(mutex_);
            failure_ = std::string("poll: ") + std::strerror(errno);
            changed_.notify_all();
            return;
        }
        // Any event leads to a read, not just POLLIN: a hang-up or an error is then reported by
        // read() itself.
        if (fds[0].revents != 0) {
            read_ready(stdout_fd_, chunk);
        }
        if (fds[1].revents != 0) {
            read_ready(stderr_fd_, chunk);
        }
    }
}

void StreamTap::read_ready(int fd, std::vector<std::uint8_t>& chunk) {
    // Read before the lock is taken, so a waiting test is not held up by the system call.
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    const char* stream = fd == stdout_fd_ ? "stdout" : "stderr";
    std::lock_guard lock(mutex_);
    if (got <= 0) {
        failure_ = got == 0 ? std::string(stream) + " ended: the helper has gone"
                            : std::string("read ") + stream + ": " + std::strerror(errno);
    } else {
        std::vector<std::uint8_t>& into = fd == stdout_fd_ ? output_.stdout_bytes : output_.stderr_bytes;
        into.insert(into.end(), chunk.begin(), chunk.begin() + got);
        // Set before the scan, which stamps acknowledgements with it; those that arrive in one
        // read share one time.
        last_read_ = std::chrono::steady_clock::now();
        if (fd == stdout_fd_) {
            scan_frames();
        }
    }
    changed_.notify_all();
}

// Called with the lock held. Only the fields needed here are read; the
// whole stream is decoded and checked once the tap has stopped.
void StreamTap::scan_frames() {
    const std::vector<std::uint8_t>& bytes = output_.stdout_bytes;
    // scanned_ moves only past complete frames and so never exceeds the size; the unsigned
    // subtraction can't wrap.
    while (bytes.size() - scanned_ >= FRAME_HEADER_SIZE) {
        const std::uint8_t* header = bytes.data() + scanned_;
        std::size_t size = load_be(header, 2);
        std::uint8_t type = header[2];
        // scanned_ stays at this frame's header, so the next read looks at it again from the
        // start.
        if (bytes.size() - scanned_ < FRAME_HEADER_SIZE + size) {
            return;
        }
        const std::uint8_t* body = header + FRAME_HEADER_SIZE;
        if (type == SEND_TIME_ACK && size == SEND_TIME_ACK_BODY_SIZE) {
            // The body holds the send time in bytes 0 to 7, then message type, domain and, in
            // bytes 10 and 11, the sequence id.
            SendTimeAckFrame ack{load_be(body, 8), body[8], body[9], static_cast<std::uint16_t>(load_be(body + 10, 2))};
            acks_.push_back(AckArrival{ack, last_read_});
        } else if ((type == EVENT || type == GENERAL) && size >= PACKET_FIELDS_SIZE + PTP_COMMON_HEADER_SIZE &&
                   load_be(body + PACKET_FIELDS_SIZE + 28, 2) == marker_port_number_) {
            // Only the source port number, at offset 28 of the PTP header, has been compared;
            // whether the marker is intact is for FloodChecker to say.
            ++markers_;
        }
        scanned_ += FRAME_HEADER_SIZE + size;
    }
}

template <typename Ready>
std::expected<void, std::string> StreamTap::wait_until(Ready ready, std::chrono::milliseconds timeout,
                                                       const std::string& waiting_for) {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Asked before the failure and the deadline, so what has already arrived still counts
        // after the stream has ended. `ready` runs with the lock held and must not take it.
        if (ready()) {
            return {};
        }
        if (!failure_.empty()) {
            return std::unexpected(failure_ + ", waiting for " + waiting_for);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected("timed out after " + std::to_string(timeout.count()) + " ms waiting for " +
                                   waiting_for + "; " + std::to_string(output_.stdout_bytes.size()) +
                                   " stdout bytes read, frames scanned up to " + std::to_string(scanned_));
        }
        // The sleep is bounded because a pause in the output comes true by time passing alone,
        // with no read to notify anyone.
        changed_.wait_for(lock, std::chrono::milliseconds(POLL_PERIOD_MS));
    }
}

std::expected<AckArrival, std::string> StreamTap::wait_for_ack(std::size_t position,
                                                               std::chrono::milliseconds timeout) {
    std::expected<void, std::string> arrived =
        wait_until([&] { return acks_.size() > position; }, timeout, "SEND_TIME_ACK " + std::to_string(position));
    if (!arrived) {
        return std::unexpected(arrived.error());
    }
    // wait_until has released the lock, so it is taken again for the copy: a push_back in the
    // tap's thread may move the elements.
    std::lock_guard lock(mutex_);
    return acks_[position];
}

std::expected<void, std::string> StreamTap::wait_for_quiet(std::chrono::milliseconds pause,
                                                           std::chrono::milliseconds timeout) {
    // last_read_ starts at construction, so a tap that has read nothing at all is quiet once
    // `pause` has passed.
    return wait_until([&] { return std::chrono::steady_clock::now() - last_read_ >= pause; }, timeout,
                      "a pause in the output");
}

std::expected<void, std::string> StreamTap::wait_for_markers(std::size_t count, std::chrono::milliseconds timeout) {
    return wait_until([&] { return markers_ >= count; }, timeout, std::to_string(count) + " markers");
}

}  // namespace mivo_ptp::system_tests
