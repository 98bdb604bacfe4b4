// The presets' values. AES67 puts every PTP message in its "clock" class,
// EF (46); ST 2059-2 networks mark the event messages EF and leave the
// general ones at 0, as its default profile's domain is 127 with an
// announce receipt timeout of 3.
#include "mivo_ptp/clock_profile.hpp"

#include <algorithm>
#include <array>

namespace mivo_ptp {
namespace {

constexpr int EF = 46;

// The last two columns: the port's logAnnounceInterval (2 s; ST 2059-2's
// 0.25 s) and the default logMinDelayReqInterval, 0 (a DELAY_REQ a second)
// in each: the rate a master serving many slaves is sized for, which a
// slave raises with delay_req_log_interval.
constexpr std::array PROFILES = {
    ClockProfile{"default", 0, 3, DelayMechanism::e2e, std::nullopt, std::nullopt, 1, 0},
    ClockProfile{"aes67", 0, 3, DelayMechanism::e2e, EF, EF, 1, 0},
    ClockProfile{"smpte-2059-2", 127, 3, DelayMechanism::e2e, EF, 0, -2, 0},
};

constexpr std::array MECHANISMS = {DelayMechanism::e2e, DelayMechanism::hybrid, DelayMechanism::p2p};

}  // namespace

std::span<const ClockProfile> clock_profiles() { return PROFILES; }

const ClockProfile* find_clock_profile(std::string_view name) {
    auto found = std::ranges::find(PROFILES, name, &ClockProfile::name);
    return found == PROFILES.end() ? nullptr : &*found;
}

void apply_clock_profile(const ClockProfile& profile, ClockOptions& options) {
    options.slave.domain = profile.domain;
    options.slave.announce_receipt_timeout = profile.announce_receipt_timeout;
    options.slave.delay_mechanism = profile.delay_mechanism;
    options.slave.log_announce_interval = profile.log_announce_interval;
    options.slave.default_delay_req_log_interval = profile.default_delay_req_log_interval;
    options.helper.dscp_event = profile.dscp_event;
    options.helper.dscp_general = profile.dscp_general;
}

std::optional<DelayMechanism> parse_delay_mechanism(std::string_view name) {
    for (DelayMechanism m : MECHANISMS) {
        if (delay_mechanism_name(m) == name) {
            return m;
        }
    }
    return std::nullopt;
}

}  // namespace mivo_ptp
