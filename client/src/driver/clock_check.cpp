// The ranges Clock::open() holds the options to, so that a value that could
// only fail later (a helper refused at every start, restarted hundreds of
// times a second with a backoff of 0) is refused with its name at once.
#include <fmt/format.h>

#include <chrono>

#include "mivo_ptp/clock.hpp"
#include "mivo_ptp/clock_profile.hpp"

namespace mivo_ptp {
namespace {

using std::chrono::nanoseconds;

// Tests the options group by group, timing first, then the helper's and the slave's, and returns
// the first failure as text that names the option or its group. No value is changed or clamped.
// Clock::open() calls check() before it looks for a helper or makes a descriptor, so a refusal
// leaves nothing to undo.
std::expected<void, std::string> refuse(std::string what) {
    return std::unexpected("invalid clock option: " + std::move(what));
}

std::expected<void, std::string> check_timing(const ClockTiming& t) {
    struct Wait {
        const char* name;
        nanoseconds value;
    };
    const Wait positive[] = {{"restart_base", t.restart_base},
                             {"restart_max", t.restart_max},
                             {"healthy_after", t.healthy_after},
                             {"stop_timeout", t.stop_timeout}};
    for (const Wait& w : positive) {
        // Negative waits must stop here too: the clock casts such counts to unsigned, where -1 ns
        // would become 18446744073709551615.
        if (w.value <= nanoseconds::zero()) {
            return refuse(fmt::format("{} must be above 0 ({} ns)", w.name, w.value.count()));
        }
    }
    // Equal values pass and give a constant wait. Backoff would quietly raise a lower maximum to
    // the base, so 2 s with a maximum of 1 s is refused here instead.
    if (t.restart_max < t.restart_base) {
        return refuse("restart_max must not be below restart_base");
    }
    // Zero is allowed, unlike the waits above: the restart after an interface change is then due
    // at once.
    if (t.link_settle < nanoseconds::zero()) {
        return refuse("link_settle must not be negative");
    }
    return {};
}

// An unset value passes, as the default profile leaves both unset.
bool dscp_in_range(const std::optional<int>& dscp) { return !dscp || (*dscp >= 0 && *dscp <= MAX_DSCP); }

bool log_interval_in_range(int log_interval) {
    return log_interval >= MIN_LOG_REQUEST_INTERVAL && log_interval <= MAX_LOG_REQUEST_INTERVAL;
}

}  // namespace

std::expected<void, std::string> Clock::check(const ClockOptions& o) {
    if (std::expected<void, std::string> timing = check_timing(o.timing); !timing) {
        return timing;
    }
    if (o.helper.ttl && (*o.helper.ttl < 1 || *o.helper.ttl > 255)) {
        return refuse(fmt::format("ttl must be 1 to 255 ({})", *o.helper.ttl));
    }
    if (!dscp_in_range(o.helper.dscp_event) || !dscp_in_range(o.helper.dscp_general)) {
        return refuse(fmt::format("dscp must be 0 to {}", MAX_DSCP));
    }
    const SlaveOptions& s = o.slave;
    if (s.announce_receipt_timeout < MIN_ANNOUNCE_RECEIPT_TIMEOUT ||
        s.announce_receipt_timeout > MAX_ANNOUNCE_RECEIPT_TIMEOUT) {
        return refuse(fmt::format("announce_receipt_timeout must be {} to {}",
                                  MIN_ANNOUNCE_RECEIPT_TIMEOUT, MAX_ANNOUNCE_RECEIPT_TIMEOUT));
    }
    // The peer delay interval is no optional, so it is checked whatever the delay mechanism; the
    // other only when set.
    if ((s.delay_req_log_interval && !log_interval_in_range(*s.delay_req_log_interval)) ||
        !log_interval_in_range(s.pdelay_req_log_interval)) {
        return refuse(fmt::format("request intervals must be {} to {}", MIN_LOG_REQUEST_INTERVAL,
                                  MAX_LOG_REQUEST_INTERVAL));
    }
    return {};
}

}  // namespace mivo_ptp
