// The sources of random bytes and the order in which they are tried.
#include "rand.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mivo_ptp_helper::rand {

Bytes rand() { return rand_from(unix::getrandom, unix::dev_urandom, fallback_rand); }

Bytes fallback_mix(U128 nanos, std::uint32_t pid) {
    std::array<std::uint8_t, 16> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = static_cast<std::uint8_t>(nanos >> (8 * (15 - i)));
    }
    std::array<std::uint8_t, 4> p{};
    for (std::size_t i = 0; i < p.size(); ++i) {
        p[i] = static_cast<std::uint8_t>(pid >> (8 * (3 - i)));
    }
    Bytes out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(t[i] ^ t[15 - i] ^ p[i % 4]);
    }
    return out;
}

U128 nanos_since_epoch(const timespec& t) {
    if (t.tv_sec < 0) {
        return 0;
    }
    return static_cast<U128>(t.tv_sec) * 1'000'000'000u + static_cast<U128>(t.tv_nsec);
}

Bytes fallback_rand() {
    timespec now{};
    // An unreadable wall clock counts as the epoch, like one set before it.
    U128 nanos = clock_gettime(CLOCK_REALTIME, &now) == 0 ? nanos_since_epoch(now) : 0;
    return fallback_mix(nanos, static_cast<std::uint32_t>(getpid()));
}

namespace unix {

namespace {
ReadResult count_or_error(long n) {
    if (n < 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return static_cast<std::size_t>(n);
}
}  // namespace

// SYS_getrandom is the number of the call on the platform being built for;
// the numbers differ between architectures. Flags 0: no GRND_NONBLOCK, no
// GRND_RANDOM.
ReadResult GetRandom::read(std::span<std::uint8_t> buffer) const {
    return count_or_error(syscall(SYS_getrandom, buffer.data(), buffer.size(), 0));
}

Fd::~Fd() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

ReadResult Fd::read(std::span<std::uint8_t> buffer) const {
    return count_or_error(::read(fd_, buffer.data(), buffer.size()));
}

std::expected<Bytes, IoError> getrandom() {
    Bytes bytes{};
    GetRandom reader;
    if (std::expected<void, IoError> r = fill_buffer(reader, bytes); !r) {
        return std::unexpected(r.error());
    }
    return bytes;
}

std::expected<Bytes, IoError> dev_urandom() { return dev_urandom_at("/dev/urandom"); }

std::expected<Bytes, IoError> dev_urandom_at(const char* path) {
    int raw = -1;
    do {
        raw = open(path, 0);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        return std::unexpected(IoError::last_os_error());
    }
    Fd fd(raw);
    Bytes bytes{};
    if (std::expected<void, IoError> r = fill_buffer(fd, bytes); !r) {
        return std::unexpected(r.error());
    }
    return bytes;
}

}  // namespace unix

}  // namespace mivo_ptp_helper::rand
