// Descriptors the helper did not open itself. A starting process may leak
// descriptors into the helper (an open file, another socket, a pipe end
// without close-on-exec); the helper holds rights to the PTP ports for a
// while, so none of them may stay open next to its sockets. They are closed
// first thing, before any socket exists.
#pragma once

namespace mivo_ptp_helper::descriptors {

// Closes every descriptor numbered `lowest` or above: one close_range call,
// or, where the kernel lacks it (before Linux 5.9) or refuses it, one close
// per number up to the hard descriptor limit. Cannot fail: a number that is
// not open is simply skipped.
void close_from(unsigned lowest);

// Closes everything above the standard descriptors 0 to 2.
inline void close_inherited() { close_from(3); }

}  // namespace mivo_ptp_helper::descriptors
