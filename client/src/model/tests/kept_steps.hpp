// What a test keeps of the slave clock's steps, as a driver carries them
// out: every message to send and every event, in order, until taken; and,
// as the monitor shows them, every peer delay measured.
#pragma once

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "model/clock_step.hpp"

namespace mivo_ptp {

class KeptSteps {
public:
    void keep(ClockStep step) {
        std::ranges::move(step.outgoing, std::back_inserter(all_.outgoing));
        std::ranges::move(step.events, std::back_inserter(all_.events));
        if (step.peer_delay) {
            peer_delays.push_back(*step.peer_delay);
        }
    }
    std::vector<OutgoingMessage> take_outgoing() { return std::exchange(all_.outgoing, {}); }
    std::vector<ClockEvent> take_events() { return std::exchange(all_.events, {}); }

    std::vector<peer_delay::Measured> peer_delays;

private:
    /// The messages and events of every step kept, not yet taken.
    ClockStep all_;
};

}  // namespace mivo_ptp
