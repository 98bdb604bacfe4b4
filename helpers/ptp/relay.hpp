// The relay loop: PTP messages from the network to the main process, and
// from the main process to the network.
#pragma once

#include <cstddef>

#include "drain.hpp"
#include "error.hpp"
#include "frame.hpp"
#include "io.hpp"
#include "parse.hpp"
#include "send_route.hpp"

namespace mivo_ptp_helper {

// Why a datagram that parsed is not forwarded: every DELAY_REQ, whoever sent
// it, and every DELAY_RESP that answers another clock. Neither gives more than
// a trace record, which is what lets the kernel filter discard them unseen.
enum class SilentDrop { None, DelayReq, ForeignDelayResp };
SilentDrop silent_drop(const parse::PtpMessage& msg, std::uint64_t identity);

class KernelStamps;

// Relays until an error ends it, and returns that error. The receive and
// send times are the helper's own clock readings (UserStamps), or with
// `stamps` the kernel's (the poller extended by KernelStamps::prepare);
// `routes` decides where each message of the main process goes.
Error relay(io::imp::Poll& poll, std::size_t interface_count, const ClockIdentity& identity, bool verbose,
            SendRoutes& routes);
Error relay(io::imp::Poll& poll, std::size_t interface_count, const ClockIdentity& identity, bool verbose,
            KernelStamps& stamps, SendRoutes& routes);

}  // namespace mivo_ptp_helper
