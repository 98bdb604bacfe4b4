// Test support: a classic BPF program run by the kernel itself, on a UDP
// socket pair over the loopback interface, and the relay's own judgement of
// the same datagram. The kernel filter is right when the two agree.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "bpf_filter.hpp"
#include "frame.hpp"
#include "net.hpp"
#include "parse.hpp"
#include "relay.hpp"

namespace mivo_ptp_helper::testing {

// What the relay does with a datagram: true when it drops it without a
// record (the parser accepts the bytes it receives, and the message is one
// it never forwards).
inline bool relay_drops_silently(std::span<const std::uint8_t> datagram, std::uint64_t identity) {
    std::span<const std::uint8_t> received = datagram.first(std::min(datagram.size(), SOCKET_BUFFER_SIZE));
    std::expected<parse::PtpMessage, IoError> m = parse::PtpMessage::parse(received);
    return m && silent_drop(*m, identity) != SilentDrop::None;
}

enum class Verdict { Kept, Dropped, Lost };

inline const char* verdict_name(Verdict v) {
    return v == Verdict::Kept ? "kept" : v == Verdict::Dropped ? "dropped" : "lost";
}

// A receiving socket with the filter and a sending socket, both on
// 127.0.0.1. Each datagram is followed by a marker that every filter keeps
// (a SYNC), so that the first datagram read tells whether the one under test
// came through; the wait for it is bounded.
class FilterProbe {
public:
    static std::optional<FilterProbe> open(const bpf_filter::Program& program) {
        FilterProbe p;
        p.rx_ = net::imp::Fd(::socket(AF_INET, SOCK_DGRAM, 0));
        p.tx_ = net::imp::Fd(::socket(AF_INET, SOCK_DGRAM, 0));
        if (p.rx_.get() < 0 || p.tx_.get() < 0) {
            return std::nullopt;
        }
        p.to_.sin_family = AF_INET;
        p.to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof p.to_;
        timeval wait{2, 0};
        if (::bind(p.rx_.get(), reinterpret_cast<sockaddr*>(&p.to_), sizeof p.to_) != 0 ||
            ::getsockname(p.rx_.get(), reinterpret_cast<sockaddr*>(&p.to_), &len) != 0 ||
            ::setsockopt(p.rx_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
            !bpf_filter::attach(p.rx_.get(), program)) {
            return std::nullopt;
        }
        return p;
    }

    Verdict judge(std::span<const std::uint8_t> datagram) {
        if (!send(datagram) || !send(marker())) {
            return Verdict::Lost;
        }
        std::optional<std::size_t> n = receive();
        if (!n) {
            return Verdict::Lost;
        }
        if (*n == datagram.size() && std::equal(datagram.begin(), datagram.end(), buffer_.begin())) {
            // The marker is still queued behind it.
            return receive() ? Verdict::Kept : Verdict::Lost;
        }
        return *n == marker().size() ? Verdict::Dropped : Verdict::Lost;
    }

private:
    FilterProbe() = default;

    static std::span<const std::uint8_t> marker() {
        static const std::array<std::uint8_t, 45> bytes = [] {
            std::array<std::uint8_t, 45> b{};
            b[1] = 0x02;
            b[3] = 45;
            b[44] = 0xA5;
            return b;
        }();
        return bytes;
    }

    bool send(std::span<const std::uint8_t> d) {
        return ::sendto(tx_.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) ==
               static_cast<ssize_t>(d.size());
    }

    std::optional<std::size_t> receive() {
        ssize_t n = ::recv(rx_.get(), buffer_.data(), buffer_.size(), 0);
        return n < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(n));
    }

    net::imp::Fd rx_;
    net::imp::Fd tx_;
    sockaddr_in to_{};
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
};

}  // namespace mivo_ptp_helper::testing
