// Whole-buffer reads and writes on the raw handles.
#include "streams.hpp"

#include <cerrno>

#include "exact_read.hpp"

namespace mivo_ptp_helper::io {

std::expected<void, IoError> read_exact(const imp::RawHandle& h, std::span<std::uint8_t> buf) {
    return read_exact_from(h, buf);
}

// An empty buffer succeeds without a system call. After a short write the view moves on: 4 of 10
// bytes written leaves the last 6 for the next round.
std::expected<void, IoError> write_all(const imp::RawHandle& h, std::span<const std::uint8_t> buf) {
    while (!buf.empty()) {
        std::expected<std::size_t, IoError> n = h.write(buf);
        if (!n) {
            if (n.error().raw_os_error() == EINTR) {
                continue;
            }
            return std::unexpected(n.error());
        }
        // Without this check a write of 0 bytes would leave `buf` unchanged and repeat forever.
        if (*n == 0) {
            return std::unexpected(IoError::other("failed to write whole buffer"));
        }
        buf = buf.subspan(*n);
    }
    return {};
}

namespace {

// Drops the first `done` bytes of `pieces`, and the empty pieces after them.
std::span<iovec> consume(std::span<iovec> pieces, std::size_t done) {
    // With pieces of 4, 0 and 6 bytes, done = 7 drops the first two and leaves 3, so the last
    // piece starts 3 bytes on with length 3. `done` must not exceed the total, or front() below
    // would be called on an empty span.
    while (!pieces.empty() && done >= pieces.front().iov_len) {
        done -= pieces.front().iov_len;
        pieces = pieces.subspan(1);
    }
    if (done > 0) {
        iovec& p = pieces.front();
        p.iov_base = static_cast<std::uint8_t*>(p.iov_base) + done;
        p.iov_len -= done;
    }
    return pieces;
}

}  // namespace

std::expected<void, IoError> write_all_vectored(const imp::RawHandle& h, std::span<iovec> pieces) {
    // Leading empty pieces go first, so a list with no bytes succeeds at once instead of getting 0
    // from writev, which counts as a failure below.
    pieces = consume(pieces, 0);
    while (!pieces.empty()) {
        // IOV_MAX (1024) is far above the pieces of one drain.
        ssize_t n = ::writev(h.fd(), pieces.data(), static_cast<int>(pieces.size()));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) {
            return std::unexpected(IoError::other("failed to write whole buffer"));
        }
        pieces = consume(pieces, static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace mivo_ptp_helper::io
