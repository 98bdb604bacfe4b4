// What the monitor reports when it ends: the counts and delay statistics of
// the run, the estimate, the masters heard, why it stopped and how the helper
// ended. The parts after `delay` are empty when there is nothing to say, and
// are then left out of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clock_view.hpp"
#include "slave_units.hpp"
#include "stats.hpp"
#include "tracking.hpp"

namespace mivo_ptp_monitor {

struct Summary {
    stats::MessageCounts counts;
    std::optional<stats::DelayStats> delay;
    /// The delays are the peer delays of the link towards the master (p2p),
    /// not the exchanges' path delays.
    bool peer_delay = false;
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

    /// Offset residuals of the whole run, when there were exchanges.
    std::optional<tracking::Spread> residuals;
    /// The fit over the run since the last change of master.
    std::optional<estimate::Fit> fit;
    std::vector<masters::Heard> masters;
    std::optional<slave::Master> followed;
    /// The library clock at the end of the run.
    std::optional<ClockSummary> clock;
    std::uint8_t domain = 0;
    std::optional<std::string> plot;
};

}  // namespace mivo_ptp_monitor
