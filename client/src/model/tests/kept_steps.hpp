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

struct KeptSteps {
    std::vector<OutgoingMessage> outgoing;
    std::vector<ClockEvent> events;
    std::vector<peer_delay::Measured> peer_delays;

    void keep(ClockStep step) {
        std::ranges::move(step.outgoing, std::back_inserter(outgoing));
        std::ranges::move(step.events, std::back_inserter(events));
        if (step.peer_delay) {
            peer_delays.push_back(*step.peer_delay);
        }
    }
    std::vector<OutgoingMessage> take_outgoing() { return std::exchange(outgoing, {}); }
    std::vector<ClockEvent> take_events() { return std::exchange(events, {}); }
};

}  // namespace mivo_ptp
