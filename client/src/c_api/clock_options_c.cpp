// Each field appended to mivo_ptp_clock_options has its default here, its
// range in valid_clock_options() and its way into ClockOptions; a caller
// whose struct ends before it gets the default through
// effective_clock_options().
#include "c_api/clock_options_c.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "mivo_ptp/clock_profile.hpp"

namespace mivo_ptp::c_api {
namespace {

// Turns the C options into the C++ clock's options in a fixed order: defaults first, the caller's
// bytes laid over them, then the range check, then the conversion. The conversion helpers cast
// without checking, so they depend on valid_clock_options() having accepted the same struct.
// Values that mean "not set", such as a negative DSCP or TTL, become an empty optional or leave
// the C++ default in place.
std::optional<int> dscp(int value) {
    return value < 0 ? std::nullopt : std::optional<int>(value);
}

bool log_interval_in_range(int value) {
    return value >= MIN_LOG_REQUEST_INTERVAL && value <= MAX_LOG_REQUEST_INTERVAL;
}

// A value that is neither USER nor KERNEL gives an empty optional instead of an error, and
// valid_clock_options() does not test this field.
std::optional<TimestampMode> timestamps(int mode) {
    if (mode == MIVO_PTP_TIMESTAMPS_USER) return TimestampMode::user;
    if (mode == MIVO_PTP_TIMESTAMPS_KERNEL) return TimestampMode::kernel;
    return std::nullopt;
}

HelperOptions helper_options(const mivo_ptp_clock_options& o) {
    HelperOptions h;
    // The interface list ends at its first NULL entry; a NULL list is the same as an empty one.
    for (const char* const* i = o.interfaces; i != nullptr && *i != nullptr; ++i) {
        h.interfaces.emplace_back(*i);
    }
    // A separate flag decides whether the identity counts, so the bytes in clock_identity are
    // ignored while it is 0.
    if (o.has_clock_identity != 0) {
        ClockIdentity id{};
        std::memcpy(id.data(), o.clock_identity, id.size());
        h.clock_identity = id;
    }
    if (o.ttl >= 0) h.ttl = static_cast<std::uint32_t>(o.ttl);
    h.verbose = o.verbose != 0;
    h.timestamps = timestamps(o.timestamps);
    h.kernel_filter = o.kernel_filter != 0;
    h.dscp_event = dscp(o.dscp_event);
    h.dscp_general = dscp(o.dscp_general);
    return h;
}

SlaveOptions slave_options(const mivo_ptp_clock_options& o) {
    SlaveOptions s;
    s.domain = o.domain;
    s.delay_mechanism = static_cast<DelayMechanism>(o.delay_mechanism);
    s.announce_receipt_timeout = o.announce_receipt_timeout;
    // The FROM_MASTER marker is tested before the narrowing cast, as it is a marker and not an
    // interval. The casts to 8 bits keep the value only because the ranges were checked: an
    // unchecked 300 would turn into 44.
    if (o.delay_req_log_interval != MIVO_PTP_INTERVAL_FROM_MASTER) {
        s.delay_req_log_interval = static_cast<std::int8_t>(o.delay_req_log_interval);
    }
    s.pdelay_req_log_interval = static_cast<std::int8_t>(o.pdelay_req_log_interval);
    s.log_announce_interval = static_cast<std::int8_t>(o.log_announce_interval);
    s.default_delay_req_log_interval = static_cast<std::int8_t>(o.default_delay_req_log_interval);
    return s;
}

}  // namespace

void fill_clock_defaults(mivo_ptp_clock_options& o) {
    // Fields not named below stay zero: domain 0, no helper path, no interfaces, no record
    // callback. A field whose default is not zero needs its own line.
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.ttl = -1;
    o.timestamps = MIVO_PTP_TIMESTAMPS_KERNEL;
    o.kernel_filter = 1;
    o.watch_links = 1;
    o.restart_base_ms = 1'000;
    o.restart_max_ms = 60'000;
    o.delay_mechanism = MIVO_PTP_DELAY_E2E;
    o.announce_receipt_timeout = 3;
    o.dscp_event = -1;
    o.dscp_general = -1;
    o.delay_req_log_interval = MIVO_PTP_INTERVAL_FROM_MASTER;
    o.pdelay_req_log_interval = 0;
    // These two defaults are read from a fresh SlaveOptions, so the C and C++ interfaces cannot
    // drift apart.
    const SlaveOptions slave;
    o.log_announce_interval = slave.log_announce_interval;
    o.default_delay_req_log_interval = slave.default_delay_req_log_interval;
}

mivo_ptp_clock_options effective_clock_options(const mivo_ptp_clock_options& given) {
    mivo_ptp_clock_options o;
    fill_clock_defaults(o);
    // Copies the shorter of the two structs. A caller whose struct ends before
    // log_announce_interval keeps the default for it, and the tail of a longer struct is ignored.
    // The copy also overwrites o.size, which is why it is set again afterwards.
    std::memcpy(&o, &given, std::min(given.size, sizeof o));
    o.size = sizeof o;
    return o;
}

bool valid_clock_options(const mivo_ptp_clock_options& o) {
    // TTL 0 is refused, as are waits with the maximum below the base, such as 2000 and 1000. The
    // DSCP values have only an upper limit because a negative one means "not set".
    return (o.ttl == -1 || (o.ttl >= 1 && o.ttl <= 255)) && o.restart_base_ms >= 1 &&
           o.restart_max_ms >= o.restart_base_ms && o.delay_mechanism >= MIVO_PTP_DELAY_E2E && o.delay_mechanism <= MIVO_PTP_DELAY_P2P &&
           o.announce_receipt_timeout >= MIN_ANNOUNCE_RECEIPT_TIMEOUT &&
           o.announce_receipt_timeout <= MAX_ANNOUNCE_RECEIPT_TIMEOUT && o.dscp_event <= MAX_DSCP &&
           o.dscp_general <= MAX_DSCP &&
           (o.delay_req_log_interval == MIVO_PTP_INTERVAL_FROM_MASTER ||
            log_interval_in_range(o.delay_req_log_interval)) &&
           log_interval_in_range(o.pdelay_req_log_interval) && log_interval_in_range(o.log_announce_interval) &&
           log_interval_in_range(o.default_delay_req_log_interval);
}

ClockOptions clock_options(const mivo_ptp_clock_options& o) {
    ClockOptions c;
    // A NULL path leaves the helper_path that ClockOptions starts with; assigning NULL to it is
    // avoided.
    if (o.helper_path != nullptr) c.helper_path = o.helper_path;
    c.helper = helper_options(o);
    c.slave = slave_options(o);
    c.watch_links = o.watch_links != 0;
    c.wait_for_interfaces = o.wait_for_interfaces != 0;
    c.timing.restart_base = std::chrono::milliseconds(o.restart_base_ms);
    c.timing.restart_max = std::chrono::milliseconds(o.restart_max_ms);
    if (o.on_record != nullptr) {
        // The callback and its context are captured by value, so the caller's options struct may
        // go away after the clock is made, but whatever the context points to must live as long as
        // records can arrive.
        c.on_record = [callback = o.on_record, context = o.on_record_context](const LogRecord& r) {
            // The record only points into r's strings, so the callback must copy any text it wants
            // to keep after it returns.
            mivo_ptp_record record{r.level,         r.file.c_str(), r.file.size(), r.module_path.c_str(),
                                   r.module_path.size(), r.line,    r.text.c_str(), r.text.size()};
            callback(&record, context);
        };
    }
    return c;
}

}  // namespace mivo_ptp::c_api
