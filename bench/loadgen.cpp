// ptp-bench-loadgen: sends stamped SYNC messages (see sync_stamp.hpp) to
// 224.0.1.129:319 out of one interface, paced at a rate or as fast as the
// socket takes them, until a count or a duration is reached. Runs in the peer
// namespace. At the end it prints "sent N" and "elapsed_ns T" on stdout.
//
//   ptp-bench-loadgen -i IFNAME [--rate N] [--count N] [--duration-ms N] [--storm 1]
//
// --storm 1 sends, in place of each SYNC, what a multicast network of many
// slaves sends past a helper: a DELAY_REQ to port 319 and a DELAY_RESP for
// another clock to port 320 (N counts the pairs).
//
// --rate 0 (the default) floods. Sends that the kernel refuses for lack of
// buffer (ENOBUFS, EAGAIN) are retried and not counted; they are the
// generator's limit, not a loss of the relay's.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include "clock.hpp"
#include "sync_stamp.hpp"

namespace {

struct Options {
    const char* interface = nullptr;
    std::uint64_t rate = 0;
    std::uint64_t count = UINT64_MAX;
    std::uint64_t duration_ms = 1000;
    bool storm = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view opt = argv[i];
        std::uint64_t v = std::strtoull(argv[i + 1], nullptr, 10);
        if (opt == "-i") {
            o.interface = argv[i + 1];
        } else if (opt == "--rate") {
            o.rate = v;
        } else if (opt == "--count") {
            o.count = v;
        } else if (opt == "--duration-ms") {
            o.duration_ms = v;
        } else if (opt == "--storm") {
            o.storm = v != 0;
        }
    }
    return o;
}

int open_sender(const char* interface) {
    unsigned index = if_nametoindex(interface);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (index == 0 || fd < 0) {
        std::perror(interface);
        std::exit(1);
    }
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(index);
    int ttl = 1;
    int loop = 0;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        std::perror("setsockopt");
        std::exit(1);
    }
    return fd;
}

// A DELAY_REQ (type 1) or a DELAY_RESP (type 9) for the clock 0x..ee, never
// the relay's, with the generator as the sender.
std::vector<std::uint8_t> storm_message(std::uint8_t type) {
    std::vector<std::uint8_t> m = mivo_bench::make_sync();
    m[0] = type;
    if (type == mivo_ptp::wire::DELAY_RESP) {
        // messageLength fits its low byte.
        m.resize(mivo_ptp::wire::DELAY_RESP_SIZE, 0xEE);
        m[mivo_ptp::wire::MESSAGE_LENGTH_AT + 1] = mivo_ptp::wire::DELAY_RESP_SIZE;
    }
    return m;
}

bool send_one(int fd, const std::vector<std::uint8_t>& m, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(mivo_bench::PTP_GROUP);
    for (;;) {
        if (sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) {
            return true;
        }
        if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
            std::perror("sendto");
            return false;
        }
    }
}

int run_storm(int fd, const Options& o) {
    const std::vector<std::uint8_t> req = storm_message(1);
    const std::vector<std::uint8_t> resp = storm_message(9);
    const std::uint64_t start = mivo_bench::now_ns();
    const std::uint64_t end = start + o.duration_ms * 1'000'000u;
    const std::uint64_t interval = o.rate > 0 ? 1'000'000'000u / o.rate : 0;
    std::uint64_t sent = 0;
    for (; sent < o.count; ++sent) {
        if (interval > 0) {
            mivo_bench::wait_until(start + sent * interval);
        }
        if (mivo_bench::now_ns() >= end) {
            break;
        }
        if (!send_one(fd, req, mivo_bench::PTP_EVENT_PORT) || !send_one(fd, resp, mivo_bench::PTP_GENERAL_PORT)) {
            return 1;
        }
    }
    std::printf("sent %llu\nelapsed_ns %llu\n", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(mivo_bench::now_ns() - start));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    if (o.interface == nullptr) {
        std::fputs("usage: ptp-bench-loadgen -i IFNAME [--rate N] [--count N] [--duration-ms N]\n", stderr);
        return 2;
    }
    int fd = open_sender(o.interface);
    // Paced sleeps end on time instead of up to 50 µs late.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    if (o.storm) {
        return run_storm(fd, o);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(mivo_bench::PTP_EVENT_PORT);
    to.sin_addr.s_addr = htonl(mivo_bench::PTP_GROUP);
    std::vector<std::uint8_t> sync = mivo_bench::make_sync();

    const std::uint64_t start = mivo_bench::now_ns();
    const std::uint64_t end = start + o.duration_ms * 1'000'000u;
    const std::uint64_t interval = o.rate > 0 ? 1'000'000'000u / o.rate : 0;
    std::uint64_t sent = 0;
    while (sent < o.count) {
        if (interval > 0) {
            mivo_bench::wait_until(start + sent * interval);
        }
        std::uint64_t t = mivo_bench::now_ns();
        if (t >= end) {
            break;
        }
        mivo_bench::stamp_sync(sync, static_cast<std::uint16_t>(sent), t);
        if (sendto(fd, sync.data(), sync.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) {
                continue;
            }
            std::perror("sendto");
            return 1;
        }
        ++sent;
    }
    std::printf("sent %llu\nelapsed_ns %llu\n", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(mivo_bench::now_ns() - start));
    return 0;
}
