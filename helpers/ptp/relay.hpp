// The relay loop: PTP messages from the network to the main process, and
// from the main process to the network.
#pragma once

#include <cstddef>

#include "error.hpp"
#include "frame.hpp"
#include "io.hpp"

namespace mivo_ptp_helper {

// Datagrams taken from one ready socket per iteration of the relay loop.
// Bounding the drain keeps a flood on one socket from holding back the other
// sockets and standard input; a socket left with queued datagrams is still
// readable and is drained further in the next iteration.
inline constexpr std::size_t MAX_DATAGRAMS_PER_DRAIN = 64;

class KernelStamps;

// Relays until an error ends it, and returns that error. The receive and
// send times are the helper's own clock readings, or with `stamps` the
// kernel's (the poller set up for it, see KernelStamps).
Error relay(io::imp::Poll& poll, std::size_t interface_count, const ClockIdentity& identity, bool verbose);
Error relay(io::imp::Poll& poll, std::size_t interface_count, const ClockIdentity& identity, bool verbose,
            KernelStamps& stamps);

}  // namespace mivo_ptp_helper
