// The values of the monitor's options, checked before anything starts: a
// value the helper would refuse, or that could not work (a TTL of 300, a
// duration of 0, a plot in a directory nobody may write), is a usage error
// with one line that says what the option needs, not a failure later on.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "options.hpp"

namespace mivo_ptp_monitor::option_values {

/// The values as the command line gave them; nullopt: the option was not
/// given (then the option's default stays).
struct Given {
    std::optional<std::string> clock_id;
    std::optional<std::string> ttl;
    std::optional<std::string> timestamps;
    std::optional<std::string> profile;
    std::optional<std::string> domain;
    std::optional<std::string> delay_mechanism;
    std::optional<std::string> announce_timeout;
    std::optional<std::string> dscp;
    std::optional<std::string> delay_req_interval;
    std::optional<std::string> pdelay_req_interval;
    std::optional<std::string> duration;
    std::optional<std::string> count;
    std::optional<std::string> summary_interval;
    std::optional<std::string> level;
    std::optional<std::string> color;
    std::optional<std::string> plot;
};

/// Puts the values into `options` (whose interfaces and verbose flag are
/// already set), or says in one line what the first unusable one must be,
/// for example "--ttl must be 1–255".
std::expected<void, std::string> apply(const Given& given, options::Options& options);

}  // namespace mivo_ptp_monitor::option_values
