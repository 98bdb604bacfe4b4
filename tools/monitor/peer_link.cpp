#include "peer_link.hpp"

#include <utility>

namespace mivo_ptp_monitor::peer_link {

// A bridge answers every request: one warning for the spell, not one per
// request.
bool PeerLink::take(const peer_delay::Step& step) {
    if (step.measured) {
        interval_.push_back({step.measured->local_ns, step.measured->delay_ns, std::nullopt, false});
        points_.push_back(interval_.back());
    }
    bool starts = step.several_responders && !fault_;
    fault_ = step.several_responders || (fault_ && !step.measured);
    return starts;
}

tracking::Spread PeerLink::take_interval() {
    return tracking::Tracker::spread_of(std::exchange(interval_, {}));
}

}  // namespace mivo_ptp_monitor::peer_link
