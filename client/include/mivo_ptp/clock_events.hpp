// What the library clock tells its owner besides the time: events from the
// slave (a new master, a state change, a step of the master's time, why no
// master is followed) and from the driver (the helper restarted or failed).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo_ptp/clock_types.hpp"

namespace mivo_ptp {

struct ClockEvent {
    /// helper_failed: a permanent error; no helper is started again.
    /// peer_delay_fault (p2p): several ports answered one PDELAY_REQ, so no
    /// peer delay is measured; once, until a delay is measured again.
    /// other_domain: no master followed for the announce receipt timeout,
    /// but ANNOUNCEs heard in other domains (`domains`; the reason "no master
    /// in domain 0; heard masters in domain 7"); no_master: no ANNOUNCE heard
    /// at all in that time. Each once per spell without a master.
    /// time_conflict: SYNCs under the followed master's identity that agree
    /// with each other but not with the clock's line come between SYNCs
    /// that agree with it (two streams of time, one of them forged); the
    /// clock keeps its line. step_ns: how far the other stream is; once
    /// per spell (10 s without another).
    enum class Kind : std::uint8_t {
        master_changed,
        state_changed,
        step,
        helper_restarted,
        helper_failed,
        peer_delay_fault,
        other_domain,
        no_master,
        time_conflict,
    };
    Kind kind;
    std::uint64_t monotonic_ns = 0;
    ClockState old_state{}, new_state{};  // state_changed
    std::optional<MasterInfo> master;     // master_changed (nullopt: no master now)
    /// step: how far the master's time jumped against the estimate, ns
    /// (positive: the master is now ahead).
    std::int64_t step_ns = 0;
    std::string reason;  // helper_restarted, helper_failed, peer_delay_fault, other_domain, no_master,
                         // time_conflict
    /// other_domain: the domains heard, ascending.
    std::vector<std::uint8_t> domains;
};

/// "master_changed", "state_changed", "step", "helper_restarted", "helper_failed",
/// "peer_delay_fault", "other_domain", "no_master", "time_conflict".
std::string_view clock_event_kind_name(ClockEvent::Kind kind);

}  // namespace mivo_ptp
