// ptp-baseline-relay: the least that a user-space relay with the helper's
// contract has to do, as the yardstick of the relay benchmark.
//
// Same sockets with the same options (reuse, tied to the interface, bound to
// 319/320, non-blocking, TTL, joined to 224.0.1.129 and sending through the
// interface), the same nice value, one poll over every socket and standard
// input, recvfrom with the clock read right after it, the same filters on
// the datagram's bytes (PTP version 2, no DELAY_REQ, no DELAY_RESP for another
// clock), the same frame written with one write, and the same standard-input
// path: frame header and body, identity check, clock, sendto, acknowledgement.
// Nothing else: no parser, no error values, no log records, no rebuilding of
// the wait set. The datagram is received straight behind the frame header so
// that no copy is needed.
//
//   ptp-baseline-relay -i IFNAME [-i IFNAME]... -c 0xCLOCKID [--ttl N]
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <csignal>
#include <ctime>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mivo_ptp/wire.hpp"

namespace {

namespace wire = mivo_ptp::wire;

constexpr std::size_t RECV_SIZE = wire::SOCKET_BUFFER_SIZE;
constexpr std::size_t FRAME_FIELDS = wire::PACKET_FRAME_HEAD_SIZE;  // size, type, interface, timestamp
constexpr std::size_t PTP_HEADER = wire::PTP_HEADER_SIZE;
constexpr int NICE = -5;  // the helper's nice value
constexpr std::uint32_t GROUP = wire::PRIMARY_GROUP;

std::uint64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

void put_be(std::uint8_t* p, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    }
}

std::uint64_t get_be(const std::uint8_t* p, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

void set_int(int fd, int level, int name, int value) {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0) {
        die("setsockopt");
    }
}

int open_socket(std::uint16_t port, unsigned ifindex, int ttl) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        die("socket");
    }
    set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    set_int(fd, SOL_SOCKET, SO_BINDTOIFINDEX, static_cast<int>(ifindex));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        die("bind");
    }
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) != 0) {
        die("ioctl");
    }
    set_int(fd, IPPROTO_IP, IP_TTL, ttl);
    set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
    ip_mreqn join{};
    join.imr_multiaddr.s_addr = htonl(GROUP);
    join.imr_ifindex = static_cast<int>(ifindex);
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(ifindex);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) {
        die("multicast");
    }
    return fd;
}

void write_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(1, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            die("write");
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// False at end of input.
bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = read(0, p, n);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

struct Relay {
    std::vector<pollfd> fds;  // event, general per interface; stdin last
    std::uint64_t identity = 0;
    std::array<std::uint8_t, FRAME_FIELDS + RECV_SIZE> buf{};
    sockaddr_in to_event{};
    sockaddr_in to_general{};

    // The helper's filters, on the bytes.
    bool wanted(const std::uint8_t* m, std::size_t n) const {
        if (n < PTP_HEADER || (m[wire::VERSION_AT] & wire::NIBBLE_MASK) != wire::PTP_VERSION) {
            return false;
        }
        unsigned type = m[wire::MESSAGE_TYPE_AT] & wire::NIBBLE_MASK;
        if (type == wire::DELAY_REQ) {
            return false;
        }
        return type != wire::DELAY_RESP ||
               (n >= wire::DELAY_RESP_SIZE && get_be(m + wire::REQUESTING_PORT_IDENTITY_AT, 8) == identity);
    }

    void drain(std::size_t i) {
        std::uint8_t* frame = buf.data();
        for (;;) {
            sockaddr_storage from;
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fds[i].fd, frame + FRAME_FIELDS, RECV_SIZE, 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
            std::uint64_t t = now_ns();
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return;
                }
                die("recvfrom");
            }
            std::size_t size = static_cast<std::size_t>(n);
            if (!wanted(frame + FRAME_FIELDS, size)) {
                continue;
            }
            put_be(frame, size + 9, 2);
            frame[2] = static_cast<std::uint8_t>(i & 1);
            frame[3] = static_cast<std::uint8_t>(i / 2);
            put_be(frame + 4, t, 8);
            write_all(frame, size + FRAME_FIELDS);
        }
    }

    void handle_stdin() {
        std::uint8_t* b = buf.data();
        if (!read_exact(b, 3)) {
            std::exit(1);
        }
        std::size_t size = get_be(b, 2);
        std::uint8_t type = b[2];
        if (size > FRAME_FIELDS + RECV_SIZE || !read_exact(b, size)) {
            std::exit(1);
        }
        std::size_t interfaces = fds.size() / 2;
        if (type > 1 || (size >= wire::MIN_PACKET_BODY_SIZE && b[0] >= interfaces)) {
            return;  // dropped
        }
        if (size < wire::MIN_PACKET_BODY_SIZE) {
            std::exit(1);
        }
        const std::uint8_t* m = b + 9;
        if ((m[wire::VERSION_AT] & wire::NIBBLE_MASK) != wire::PTP_VERSION || get_be(m + 20, 8) != identity) {
            std::exit(1);
        }
        std::uint64_t t = now_ns();
        const sockaddr_in& to = type == 0 ? to_event : to_general;
        if (sendto(fds[2 * b[0] + type].fd, m, size - 9, MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            die("sendto");
        }
        std::uint8_t ack[15] = {0x00, 0x0C, 0x03};
        put_be(ack + 3, t, 8);
        ack[11] = m[0] & 0x0F;
        ack[12] = m[4];
        put_be(ack + 13, get_be(m + 30, 2), 2);
        write_all(ack, sizeof ack);
    }

    [[noreturn]] void run() {
        const std::size_t sockets = fds.size() - 1;
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                die("poll");
            }
            for (std::size_t i = 0; i < sockets; ++i) {
                short ev = fds[i].revents;
                if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
                    std::exit(1);
                }
                if (ev & POLLIN) {
                    drain(i);
                }
            }
            short ev = fds[sockets].revents;
            if (ev & (POLLERR | POLLNVAL)) {
                std::exit(1);
            }
            if (ev & POLLHUP) {
                std::exit(0);  // the main process has gone
            }
            if (ev & POLLIN) {
                handle_stdin();
            }
        }
    }
};

sockaddr_in group_address(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(GROUP);
    return sa;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<unsigned> interfaces;
    Relay relay;
    int ttl = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view opt = argv[i];
        if (opt == "-i") {
            unsigned index = if_nametoindex(argv[i + 1]);
            if (index == 0) {
                die(argv[i + 1]);
            }
            interfaces.push_back(index);
        } else if (opt == "-c") {
            relay.identity = std::strtoull(argv[i + 1], nullptr, 16);
        } else if (opt == "--ttl") {
            ttl = std::atoi(argv[i + 1]);
        }
    }
    if (interfaces.empty()) {
        std::fputs("usage: ptp-baseline-relay -i IFNAME... -c 0xCLOCKID [--ttl N]\n", stderr);
        return 2;
    }
    for (unsigned index : interfaces) {
        relay.fds.push_back(pollfd{open_socket(wire::EVENT_PORT, index, ttl), POLLIN, 0});
        relay.fds.push_back(pollfd{open_socket(wire::GENERAL_PORT, index, ttl), POLLIN, 0});
    }
    relay.fds.push_back(pollfd{0, POLLIN, 0});
    relay.to_event = group_address(wire::EVENT_PORT);
    relay.to_general = group_address(wire::GENERAL_PORT);
    if (setpriority(PRIO_PROCESS, 0, NICE) != 0) {
        die("setpriority");
    }
    std::uint8_t clock_id[11] = {0x00, 0x08, 0x02};
    put_be(clock_id + 3, relay.identity, 8);
    write_all(clock_id, sizeof clock_id);
    relay.run();
}
