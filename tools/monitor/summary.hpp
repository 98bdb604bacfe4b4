// What the monitor reports when it ends: the counts and delay statistics of
// the run, why it stopped and how the helper ended.
#pragma once

#include <cstdint>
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
    /// The helper's --timestamps mode; empty: the helper's default, not shown.
    std::string timestamps;
    /// Stamps the helper replaced by its user-space readings, as its
    /// (rate-limited) warnings counted them.
    std::uint64_t stamp_fallbacks = 0;
};

}  // namespace mivo_ptp_monitor
