// What one call of the slave clock led to, as a sans-I/O port hands its
// caller the actions to carry out: the messages to hand the helper and the
// events for the application; beside them what the clock decided and
// measured on the way, for a caller that shows it (the monitor shows every
// item). One call reads at most one message, so each item comes at most
// once.
#pragma once

#include <optional>
#include <vector>

#include "mivo_ptp/clock_events.hpp"
#include "slave/masters.hpp"
#include "slave/outgoing_message.hpp"
#include "slave/peer_delay.hpp"
#include "slave/slave_port.hpp"

namespace mivo_ptp {

struct ClockStep {
    /// To hand the helper, in this order.
    std::vector<OutgoingMessage> outgoing;
    /// For the application, in this order: the peer delay port's, then the
    /// clock model's.
    std::vector<ClockEvent> events;

    /// The master port whose ANNOUNCE data appeared or changed.
    std::optional<masters::Heard> heard;
    masters::Change heard_change = masters::Change::None;
    /// A master chosen to follow, or (master_lost) none left to follow.
    std::optional<slave::Master> master_chosen;
    bool master_lost = false;
    /// A delay exchange completed (e2e and hybrid).
    std::optional<slave::Measurement> exchange;
    /// A peer delay measured (p2p), on whichever interface: only the one
    /// towards the master followed goes into the estimate.
    std::optional<peer_delay::Measured> peer_delay;
};

}  // namespace mivo_ptp
