// What the monitor reports when it ends: the counts and delay statistics of
// the run, why it stopped and how the helper ended.
#pragma once

#include <optional>
#include <string>

#include "stats.hpp"

namespace mivo_ptp_monitor {

struct Summary {
    stats::MessageCounts counts;
    std::optional<stats::DelayStats> delay;
    /// "duration", "count", "SIGINT", "SIGTERM", or what went wrong first.
    std::string stop_reason;
    /// The helper's exit as the client library describes it.
    std::string helper_exit;
    /// The helper ended as it should after its stdin was closed.
    bool clean = false;
};

}  // namespace mivo_ptp_monitor
