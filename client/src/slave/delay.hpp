// The end-to-end delay computation of a PTP slave: from the four timestamps
// of one SYNC / DELAY_REQ exchange and the correction fields that came with
// them, the mean path delay and the offset of the master's clock from ours.
// Pure arithmetic, no state, so that it can be checked against numbers worked
// out by hand.
#pragma once

#include <cstdint>

#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp::delay {

/// One exchange. t1 and t4 are the master's timestamps (PTP time); t2 and t3
/// are readings of the local monotonic clock in nanoseconds, as the helper
/// reports them. Corrections are scaled nanoseconds (ns × 2^16), as on the wire.
struct EndToEndExchange {
    /// SYNC originTimestamp, or FOLLOW_UP preciseOriginTimestamp (two-step).
    mivo_ptp::PtpTimestamp t1;
    /// Receive time of the SYNC.
    std::uint64_t t2 = 0;
    /// Send time of the DELAY_REQ (its SEND_TIME_ACK).
    std::uint64_t t3 = 0;
    /// DELAY_RESP receiveTimestamp.
    mivo_ptp::PtpTimestamp t4;
    /// SYNC correctionField, plus the FOLLOW_UP's for a two-step master.
    std::int64_t sync_correction = 0;
    /// DELAY_RESP correctionField.
    std::int64_t resp_correction = 0;
};

struct Result {
    /// ((t2 − t1) + (t4 − t3) − corrections) / 2, exact to 2^-17 ns.
    double mean_path_delay_ns = 0;
    /// Master time minus local monotonic time at the same instant:
    /// t1 + sync_correction + delay − t2, rounded to the nearest nanosecond
    /// (halves upwards) and held to the range of 64 bits. A local monotonic
    /// reading m corresponds to the master's time m + offset.
    std::int64_t offset_ns = 0;
    friend bool operator==(const Result&, const Result&) = default;
};

Result compute(const EndToEndExchange& exchange);

}  // namespace mivo_ptp::delay
