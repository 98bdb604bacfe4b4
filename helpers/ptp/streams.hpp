// The raw handles on the standard streams, Stdin, Stdout and Stderr, and the
// whole-buffer reads and writes that the channel framing and the log records
// use. Each read or write is one system call on the descriptor; nothing is
// buffered, so a frame written with write_all has left when it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include <unistd.h>

#include <sys/uio.h>

#include "error.hpp"

namespace mivo_ptp_helper::io::imp {

// A handle on one descriptor: it opens, duplicates and closes nothing, and
// each read or write is exactly one system call. The descriptor number is a
// parameter only so that tests can point a handle at a pipe.
class RawHandle {
public:
    explicit constexpr RawHandle(int fd) : fd_(fd) {}
    int fd() const { return fd_; }

    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) const {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 0) {
            return std::unexpected(IoError::last_os_error());
        }
        return static_cast<std::size_t>(n);
    }
    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> buf) const {
        ssize_t n = ::write(fd_, buf.data(), buf.size());
        if (n < 0) {
            return std::unexpected(IoError::last_os_error());
        }
        return static_cast<std::size_t>(n);
    }

private:
    int fd_;
};

struct Stdin : RawHandle {
    explicit constexpr Stdin(int fd = 0) : RawHandle(fd) {}
    static Stdin acquire() { return Stdin(); }
};
struct Stdout : RawHandle {
    explicit constexpr Stdout(int fd = 1) : RawHandle(fd) {}
    static Stdout acquire() { return Stdout(); }
};
struct Stderr : RawHandle {
    explicit constexpr Stderr(int fd = 2) : RawHandle(fd) {}
    static Stderr acquire() { return Stderr(); }
};

}  // namespace mivo_ptp_helper::io::imp

namespace mivo_ptp_helper::io {

// Fills the whole buffer or fails; end of input is "failed to fill whole
// buffer". Interrupted reads are repeated.
std::expected<void, IoError> read_exact(const imp::RawHandle& h, std::span<std::uint8_t> buf);

// Writes the whole buffer or fails; a write of 0 bytes is "failed to write
// whole buffer". Interrupted writes are repeated.
std::expected<void, IoError> write_all(const imp::RawHandle& h, std::span<const std::uint8_t> buf);

// Writes every byte of `pieces`, in order, with `writev` calls: one for the
// whole when the descriptor takes it, more after a short write or EINTR. The
// pieces are consumed (their bases and lengths move on as bytes are written).
std::expected<void, IoError> write_all_vectored(const imp::RawHandle& h, std::span<iovec> pieces);

}  // namespace mivo_ptp_helper::io
