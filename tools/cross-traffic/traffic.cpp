// Plain socket calls; a burst is one sendmmsg of datagrams that share one
// zeroed payload buffer, so that they leave back to back.
#include "traffic.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "mivo_ptp/owned_fd.hpp"

namespace mivo_cross_traffic {
namespace {

constexpr std::size_t MAX_PAYLOAD = 1514 - FRAME_OVERHEAD;
constexpr std::int64_t LATE_NS = 1'000'000;
constexpr std::size_t BATCH = 64;

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until(std::int64_t t_ns) {
    timespec ts{static_cast<time_t>(t_ns / 1'000'000'000), static_cast<long>(t_ns % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);  // EINTR: the loop looks at stop
}

std::int64_t deadline(const Options& o, std::int64_t start) {
    return o.duration_s > 0 ? start + static_cast<std::int64_t>(o.duration_s * 1e9) : INT64_MAX;
}

std::expected<mivo_ptp::OwnedFd, std::string> connected_socket(const Options& o) {
    mivo_ptp::OwnedFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(failed("socket"));
    }
    int buffer = 4 << 20;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer) != 0) {
        return std::unexpected(failed("setsockopt SO_SNDBUF"));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(o.port));
    if (inet_pton(AF_INET, o.to.c_str(), &to.sin_addr) != 1) {
        return std::unexpected("not an IPv4 address: " + o.to);
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        return std::unexpected(failed("connect " + o.to));
    }
    return fd;
}

// Sends one burst; a datagram the kernel refuses (a full buffer, an ICMP
// error reported back) is counted, not retried: cross traffic may be lost.
void send_burst(int fd, const Burst& b, Counts& c) {
    static const std::array<unsigned char, MAX_PAYLOAD> payload{};
    std::vector<iovec> iov(b.frame_bytes.size());
    std::vector<mmsghdr> msgs(b.frame_bytes.size());
    for (std::size_t i = 0; i < iov.size(); ++i) {
        iov[i] = {const_cast<unsigned char*>(payload.data()),
                  static_cast<std::size_t>(b.frame_bytes[i] - FRAME_OVERHEAD)};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    while (done < msgs.size()) {
        int n = sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(msgs.size() - done), 0);
        if (n <= 0) {
            c.refused += 1;  // this datagram; the rest of the burst goes on
            done += 1;
            continue;
        }
        for (std::size_t i = done; i < done + static_cast<std::size_t>(n); ++i) {
            c.datagrams += 1;
            c.frame_bytes += static_cast<std::uint64_t>(b.frame_bytes[i]);
        }
        done += static_cast<std::size_t>(n);
    }
    c.bursts += 1;
}

}  // namespace

std::expected<Counts, std::string> run_sender(const Options& o, volatile std::sig_atomic_t& stop) {
    std::expected<mivo_ptp::OwnedFd, std::string> fd = connected_socket(o);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    Schedule schedule(o.schedule);
    Counts c;
    std::int64_t start = monotonic_ns();
    std::int64_t end = deadline(o, start);
    while (stop == 0) {
        std::optional<Burst> b = schedule.next();
        if (!b || start + b->at_ns >= end) {
            while (stop == 0 && monotonic_ns() < end) {
                sleep_until(std::min(end, monotonic_ns() + 200'000'000));
            }
            break;
        }
        sleep_until(start + b->at_ns);
        if (stop != 0) {
            break;
        }
        if (monotonic_ns() - (start + b->at_ns) > LATE_NS) {
            c.late_bursts += 1;
        }
        send_burst(fd->get(), *b, c);
    }
    c.seconds = static_cast<double>(monotonic_ns() - start) / 1e9;
    return c;
}

std::expected<Counts, std::string> run_sink(const Options& o, volatile std::sig_atomic_t& stop) {
    mivo_ptp::OwnedFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return std::unexpected(failed("socket"));
    }
    int buffer = 4 << 20;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Beyond net.core.rmem_max where the process may (root): a sink that
    // drops is not a measure of the path.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0 &&
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0) {
        return std::unexpected(failed("setsockopt SO_RCVBUF"));
    }
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return std::unexpected(failed("bind port " + std::to_string(o.port)));
    }
    static std::array<std::array<unsigned char, MAX_PAYLOAD>, BATCH> buffers;
    std::array<iovec, BATCH> iov{};
    std::array<mmsghdr, BATCH> msgs{};
    Counts c;
    std::int64_t start = monotonic_ns();
    std::int64_t end = deadline(o, start);
    while (stop == 0 && monotonic_ns() < end) {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            continue;  // a timeout, or EINTR from the stop signal
        }
        for (std::size_t i = 0; i < BATCH; ++i) {
            iov[i] = {buffers[i].data(), buffers[i].size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(fd.get(), msgs.data(), BATCH, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < n; ++i) {
            c.datagrams += 1;
            c.frame_bytes += msgs[static_cast<std::size_t>(i)].msg_len + FRAME_OVERHEAD;
        }
    }
    c.seconds = static_cast<double>(monotonic_ns() - start) / 1e9;
    return c;
}

std::string counts_json(Mode mode, const Counts& c) {
    double mbit = c.seconds > 0 ? static_cast<double>(c.frame_bytes) * 8 / c.seconds / 1e6 : 0;
    return fmt::format(R"({{"role":"{}","bursts":{},"datagrams":{},"frame_bytes":{},"late_bursts":{},)"
                       R"("refused":{},"seconds":{:.3f},"mbit_per_s":{:.3f}}})",
                       mode == Mode::send ? "send" : "sink", c.bursts, c.datagrams, c.frame_bytes,
                       c.late_bursts, c.refused, c.seconds, mbit);
}

}  // namespace mivo_cross_traffic
