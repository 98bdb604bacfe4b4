// The presets of the media networks' PTP profiles: what a network of each
// kind expects of a slave (domain, announce receipt timeout, delay
// mechanism, DSCP marking), as one table, and the ranges of those settings
// when they are given one by one. A preset sets them all; a setting given
// on its own then overrides it (mivo-ptp-clock and the monitor apply
// --profile first, whatever the order on the command line).
//
// ST 2059-2 networks often run hybrid delay requests, but a hybrid slave
// needs a master that answers unicast requests; the preset stays end-to-end,
// which every master answers, and `--delay-mechanism hybrid` is one option
// away (a master that ignores unicast requests costs three intervals before
// the slave falls back to multicast).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "mivo_ptp/clock.hpp"
#include "mivo_ptp/clock_types.hpp"

namespace mivo_ptp {

struct ClockProfile {
    std::string_view name;
    std::uint8_t domain = 0;
    int announce_receipt_timeout = 3;
    DelayMechanism delay_mechanism = DelayMechanism::e2e;
    /// The helper's --dscp-event/--dscp-general; nullopt: not marked.
    std::optional<int> dscp_event, dscp_general;
    /// The port's own logAnnounceInterval and the default
    /// logMinDelayReqInterval (SlaveOptions has what each is for).
    std::int8_t log_announce_interval = 1;
    std::int8_t default_delay_req_log_interval = 0;
};

/// default, aes67, smpte-2059-2, in that order.
std::span<const ClockProfile> clock_profiles();
const ClockProfile* find_clock_profile(std::string_view name);

std::optional<DelayMechanism> parse_delay_mechanism(std::string_view name);

/// Sets the slave's domain, announce receipt timeout and interval, default
/// DELAY_REQ interval and delay mechanism and the helper's DSCP options as
/// the profile has them.
void apply_clock_profile(const ClockProfile& profile, ClockOptions& options);

inline constexpr int MIN_ANNOUNCE_RECEIPT_TIMEOUT = 2;
inline constexpr int MAX_ANNOUNCE_RECEIPT_TIMEOUT = 10;
inline constexpr int MAX_DSCP = 63;
/// The DELAY_REQ and PDELAY_REQ intervals a user may set, log2 s: from
/// 128 requests a second to one every 128 s.
inline constexpr int MIN_LOG_REQUEST_INTERVAL = -7;
inline constexpr int MAX_LOG_REQUEST_INTERVAL = 7;

}  // namespace mivo_ptp
