// Eight random bytes for the clock identity, used only when neither the
// command line nor a hardware address gives one. `rand` always delivers: it
// tries the kernel's getrandom system call, then /dev/urandom, and last mixes
// the wall-clock time with the process id. A source that fails is passed over
// silently; the caller cannot tell which one produced the bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <span>
#include <utility>

#include "error.hpp"
#include "exact_read.hpp"

// GNU dialects of C++ predefine `unix` as a macro, which would rename the
// namespace below.
#ifdef unix
#undef unix
#endif

namespace mivo_ptp_helper::rand {

using Bytes = std::array<std::uint8_t, 8>;
__extension__ using U128 = unsigned __int128;

// The bytes of the first source that works. Never fails.
Bytes rand();

// The order of the sources, with the sources given by the caller: the first
// two return bytes or an error, the last cannot fail. A failing source's
// error is dropped unlogged.
template <typename SyscallFn, typename DeviceFn, typename FallbackFn>
Bytes rand_from(SyscallFn&& from_syscall, DeviceFn&& from_device, FallbackFn&& fallback) {
    if (std::expected<Bytes, IoError> r = from_syscall(); r) {
        return *r;
    }
    if (std::expected<Bytes, IoError> r = from_device(); r) {
        return *r;
    }
    return fallback();
}

// Wall-clock time mixed with the process id: weak, but never the same for
// two helpers started on one machine at different moments.
Bytes fallback_rand();

// Byte i of the result is t[i] ^ t[15 - i] ^ p[i % 4], where t is `nanos` as
// 16 big-endian bytes and p is `pid` as 4 big-endian bytes.
Bytes fallback_mix(U128 nanos, std::uint32_t pid);

// Nanoseconds since 1970-01-01 00:00:00 UTC. A time before that has no such
// count, and is taken as 0: the process id then carries the whole mix.
U128 nanos_since_epoch(const timespec& t);

namespace unix {

// What one read gives: a count of bytes, 0 at end of data, or an error.
using ReadResult = std::expected<std::size_t, IoError>;

// Fills `buffer` from `reader` with the exact-read loop that standard input
// uses too (exact_read.hpp): short reads continue, interrupted ones are
// repeated, end of data before the buffer is full is an error.
template <typename Reader>
std::expected<void, IoError> fill_buffer(Reader& reader, std::span<std::uint8_t> buffer) {
    return read_exact_from(reader, buffer);
}

// A reader without state: each read is one getrandom system call, which
// blocks until the kernel's random pool is ready.
struct GetRandom {
    ReadResult read(std::span<std::uint8_t> buffer) const;
};

// Sole owner of the random device's descriptor; closes it once, without
// retrying.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    ReadResult read(std::span<std::uint8_t> buffer) const;

private:
    int fd_;
};

// Eight bytes from the getrandom system call. A kernel without the call, or a
// filter that forbids it, makes this fail with that error.
std::expected<Bytes, IoError> getrandom();

// Eight bytes read from /dev/urandom.
std::expected<Bytes, IoError> dev_urandom();

// Eight bytes read from the device at `path`; the descriptor is closed on
// every path once the open has succeeded.
std::expected<Bytes, IoError> dev_urandom_at(const char* path);

}  // namespace unix

}  // namespace mivo_ptp_helper::rand
