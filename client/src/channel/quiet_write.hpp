// write(2) to a pipe whose reader may be gone, without SIGPIPE.
//
// Ignoring SIGPIPE process-wide would be simpler, but it would change the
// program that links this library, and the ignored disposition would be
// inherited by children. Instead SIGPIPE is blocked around the one call and a
// SIGPIPE that the call raised is taken off the pending set before unblocking.
#pragma once

#include <cstdint>
#include <span>
#include <sys/types.h>

namespace mivo_ptp::detail {

/// Like ::write: bytes written, or -1 with errno set (EPIPE for a gone reader).
ssize_t write_without_sigpipe(int fd, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace mivo_ptp::detail
