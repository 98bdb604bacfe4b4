// The bound of one drain, shared by the relay loop and the batched receive
// of kernel-stamp mode, which sizes its buffers by it.
#pragma once

#include <cstddef>

namespace mivo_ptp_helper {

// Datagrams taken from one ready socket per iteration of the relay loop.
// Bounding the drain keeps a flood on one socket from holding back the other
// sockets and standard input; a socket left with queued datagrams is still
// readable and is drained further in the next iteration.
inline constexpr std::size_t MAX_DATAGRAMS_PER_DRAIN = 64;

}  // namespace mivo_ptp_helper
