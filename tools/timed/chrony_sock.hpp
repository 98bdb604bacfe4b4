// The feed of chrony's SOCK refclock: after each SYNC, one datagram to the
// Unix socket chronyd listens on (`refclock SOCK PATH`), saying how far the
// system clock (CLOCK_REALTIME) is from the time the PTP clock gives at the
// same instant. chrony then disciplines the system clock, if the operator
// lets it, with its own servo and policies; this daemon steers nothing.
//
// The datagram is chrony's struct sock_sample, in the host's layout:
//   struct timeval tv   the system clock's reading (the sample's local time)
//   double offset       true time minus local time, seconds
//   int pulse           0: not a PPS pulse
//   int leap            0 none, 1 a second inserted at the day's end, 2 deleted
//   int _pad            0
//   int magic           0x534f434b ("SOCK")
// The true time is the PTP time as UTC (minus the master's UTC offset) when
// the master marks its offset valid, else the master's time as it comes (an
// arbitrary timescale, or a master that names no offset).
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mivo_ptp/clock_types.hpp"
#include "mivo_ptp/owned_fd.hpp"

namespace mivo_ptp_timed {

struct SockSample {
    timeval tv;
    double offset;
    int pulse;
    int leap;
    int _pad;
    int magic;
};
static_assert(sizeof(SockSample) == 40);

inline constexpr int SOCK_MAGIC = 0x534f434b;

/// The sample for `snapshot` at a realtime and monotonic instant read
/// together; nullopt while the snapshot has no time.
std::optional<SockSample> sock_sample(const mivo_ptp::ClockSnapshot& snapshot, std::int64_t realtime_ns,
                                      std::uint64_t monotonic_ns);

class ChronySock {
public:
    static std::expected<ChronySock, std::string> open(std::string path);

    /// Sends a sample for each SYNC: a snapshot whose mapping has a new base
    /// (each measurement moves it; an ANNOUNCE does not), while locking or
    /// locked. One warning when chronyd stops taking them, one line when it
    /// takes them again.
    void offer(const mivo_ptp::ClockSnapshot& snapshot);

private:
    ChronySock(std::string path, mivo_ptp::OwnedFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::string path_;
    mivo_ptp::OwnedFd fd_;
    std::uint64_t sent_base_ns_ = 0;
    bool failing_ = false;
};

}  // namespace mivo_ptp_timed
