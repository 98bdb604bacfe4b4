// The test master's time: CLOCK_REALTIME run at a chosen rate and, once,
// jumped by a chosen step. master = base + (realtime - start) * (1 + ppm 1e-6)
// (+ step from its moment on). Pure arithmetic, so that a measurement script
// can compute the same truth from the parameters the master writes out.
#pragma once

#include <cstdint>
#include <optional>

#include "mivo_ptp/ptp.hpp"

namespace mivo_test_master {

struct MasterClockParameters {
    std::int64_t start_realtime_ns = 0;  // where master time is base_ns
    std::int64_t base_ns = 0;
    double ppm = 0;
    /// Realtime instant from which the step applies; none: no step.
    std::optional<std::int64_t> step_at_realtime_ns;
    std::int64_t step_ns = 0;
};

class MasterClock {
public:
    explicit MasterClock(const MasterClockParameters& parameters);

    /// Master time in ns at the realtime instant `realtime_ns`.
    std::int64_t master_ns(std::int64_t realtime_ns) const noexcept;
    const MasterClockParameters& parameters() const noexcept { return parameters_; }
    /// The rate offset as an integer in parts per 10^12, as applied.
    std::int64_t rate_ppt() const noexcept { return rate_ppt_; }

private:
    MasterClockParameters parameters_;
    std::int64_t rate_ppt_;
};

/// ns since the PTP epoch as a PTP timestamp; negative times are clamped to 0
/// (the wire has no sign).
mivo_ptp::PtpTimestamp to_ptp_timestamp(std::int64_t ns) noexcept;

}  // namespace mivo_test_master
