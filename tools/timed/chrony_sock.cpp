// The instant of a sample is a realtime reading between two monotonic ones,
// the monotonic instant their midpoint: the PTP time is taken there.
#include "chrony_sock.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "journal.hpp"

namespace mivo_ptp_timed {
namespace {

namespace m = mivo_ptp;

std::int64_t ns_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::optional<SockSample> sock_sample(const m::ClockSnapshot& s, std::int64_t realtime_ns, std::uint64_t monotonic_ns) {
    if (!s.mapped) {
        return std::nullopt;
    }
    m::PtpTime ptp = s.at(monotonic_ns).time;
    std::optional<m::PtpTime> utc = s.utc(ptp);
    m::PtpTime truth = utc.value_or(ptp);
    SockSample sample{};
    sample.tv.tv_sec = realtime_ns / 1'000'000'000;
    sample.tv.tv_usec = (realtime_ns % 1'000'000'000) / 1000;
    // The offset at the reading itself, not at its microseconds in `tv`:
    // chrony takes tv + offset as the true time at tv, which the clocks'
    // common rate makes the same. Seconds and nanoseconds apart, so that no
    // nanosecond sum of two times loses what a double cannot hold.
    sample.offset = static_cast<double>(truth.seconds - realtime_ns / 1'000'000'000) +
                    static_cast<double>(std::int64_t{truth.nanoseconds} - realtime_ns % 1'000'000'000) * 1e-9;
    if (utc && s.has_master) {
        sample.leap = s.master.leap61 ? 1 : s.master.leap59 ? 2 : 0;
    }
    sample.magic = SOCK_MAGIC;
    return sample;
}

std::expected<ChronySock, std::string> ChronySock::open(std::string path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return std::unexpected("--chrony-sock " + path + ": not a usable socket path");
    }
    m::OwnedFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return std::unexpected(std::string("Failed to create a socket for chrony: ") + std::strerror(errno));
    }
    return ChronySock(std::move(path), std::move(fd));
}

void ChronySock::offer(const m::ClockSnapshot& s) {
    bool after_sync = s.state == m::ClockState::locking || s.state == m::ClockState::locked;
    if (!after_sync || s.base_monotonic_ns == sent_base_ns_) {
        return;
    }
    timespec m1{}, r{}, m2{};
    ::clock_gettime(CLOCK_MONOTONIC, &m1);
    ::clock_gettime(CLOCK_REALTIME, &r);
    ::clock_gettime(CLOCK_MONOTONIC, &m2);
    std::optional<SockSample> sample =
        sock_sample(s, ns_of(r), static_cast<std::uint64_t>((ns_of(m1) + ns_of(m2)) / 2));
    if (!sample) {
        return;
    }
    sent_base_ns_ = s.base_monotonic_ns;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ssize_t n = ::sendto(fd_.get(), &*sample, sizeof *sample, 0, reinterpret_cast<const sockaddr*>(&address),
                         sizeof address);
    if (n != static_cast<ssize_t>(sizeof *sample) && !failing_) {
        failing_ = true;
        log(Level::warning, "chrony does not take samples at {}: {}", path_, std::strerror(errno));
    } else if (n == static_cast<ssize_t>(sizeof *sample) && failing_) {
        failing_ = false;
        log(Level::info, "chrony takes samples at {} again", path_);
    }
}

}  // namespace mivo_ptp_timed
