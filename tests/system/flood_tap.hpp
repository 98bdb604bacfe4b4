// The main process's ears during the flood: a thread that reads the helper's
// stdout and stderr as fast as they come, keeps every byte for checking
// afterwards, and looks only at frame headers on the way, to hand each
// SEND_TIME_ACK to the waiting test at once with its arrival time. Decoding
// everything later keeps the reader well ahead of the helper, so the helper
// never waits on a full pipe and what the acknowledgements take is the
// helper's own doing.
//
// While the tap runs, nothing else may read the two descriptors; it must be
// started and stopped with both streams at a frame or record boundary (the
// helper quiet), so that a session can go on reading after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mivo_ptp/frames.hpp"

namespace mivo_ptp::system_tests {

struct AckArrival {
    SendTimeAckFrame ack;
    std::chrono::steady_clock::time_point read_at;
};

struct TapOutput {
    std::vector<std::uint8_t> stdout_bytes;
    std::vector<std::uint8_t> stderr_bytes;
};

class StreamTap {
public:
    /// `marker_port_number`: the sourcePortIdentity port number of the Syncs
    /// that wait_for_markers counts.
    StreamTap(int stdout_fd, int stderr_fd, std::uint16_t marker_port_number);
    StreamTap(const StreamTap&) = delete;
    StreamTap& operator=(const StreamTap&) = delete;
    ~StreamTap();

    /// The acknowledgement number `position` (from 0) of this tap.
    std::expected<AckArrival, std::string> wait_for_ack(std::size_t position, std::chrono::milliseconds timeout);

    /// Waits until nothing has been read for `pause`.
    std::expected<void, std::string> wait_for_quiet(std::chrono::milliseconds pause,
                                                    std::chrono::milliseconds timeout);

    /// Waits until `count` marker frames have been read.
    std::expected<void, std::string> wait_for_markers(std::size_t count, std::chrono::milliseconds timeout);

    /// Stops reading and hands over every byte read.
    TapOutput stop();

private:
    void run();
    void read_ready(int fd, std::vector<std::uint8_t>& into);
    void scan_frames();
    template <typename Ready>
    std::expected<void, std::string> wait_until(Ready ready, std::chrono::milliseconds timeout,
                                                const std::string& waiting_for);

    int stdout_fd_;
    int stderr_fd_;
    std::uint16_t marker_port_number_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::string failure_;  // a stream ended or could not be read or scanned
    std::vector<AckArrival> acks_;
    std::size_t markers_ = 0;
    std::chrono::steady_clock::time_point last_read_;
    TapOutput output_;
    std::size_t scanned_ = 0;  // stdout bytes whose frames have been looked at

    std::thread thread_;
};

}  // namespace mivo_ptp::system_tests
