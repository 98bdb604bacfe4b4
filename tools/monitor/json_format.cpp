#include "json_format.hpp"

namespace mivo_ptp_monitor::json_format {
namespace {

using nlohmann::json;

/// Correction fields are 2^-16 ns on the wire.
double correction_ns(std::int64_t scaled) { return static_cast<double>(scaled) / 65536.0; }

json timestamp_json(const mivo_ptp::PtpTimestamp& t) {
    return {{"seconds", t.seconds}, {"nanoseconds", t.nanoseconds}};
}

// An absent value becomes null instead of a missing key, so readers find the same members in each
// object that uses this.
template <typename T>
json optional_json(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

json with_kind(const char* kind, const Stamp& stamp) {
    return {{"kind", kind}, {"time", stamp.unix_time ? json(*stamp.unix_time) : json(nullptr)}};
}

// The whole object is null without statistics; stddev can be null by itself while the other
// figures are present.
json delay_stats_json(const std::optional<stats::DelayStats>& d) {
    if (!d) {
        return nullptr;
    }
    return {{"min", d->min},       {"median", d->median}, {"p99", d->p99},
            {"max", d->max},       {"stddev", d->stddev ? json(*d->stddev) : json(nullptr)}};
}

// Figures with nothing behind them become null, so that a zero in the struct cannot be read as a
// measured zero. The three counts are plain numbers in either case.
json spread_json(const tracking::Spread& s) {
    json j = {{"exchanges", s.exchanges}, {"outliers", s.outliers}, {"residuals", s.residuals}};
    j["residual_rms_ns"] = s.residuals > 0 ? json(s.residual_rms_ns) : json(nullptr);
    j["residual_max_ns"] = s.residuals > 0 ? json(s.residual_max_ns) : json(nullptr);
    // The mean needs at least one exchange that is not an outlier: 5 exchanges with 2 outliers
    // give a mean, 5 with 5 give null.
    bool delays = s.exchanges > s.outliers;
    j["delay_mean_ns"] = delays ? json(s.delay_mean_ns) : json(nullptr);
    j["delay_stddev_ns"] = s.delay_stddev_ns ? json(*s.delay_stddev_ns) : json(nullptr);
    return j;
}

// Adds to an existing object, so the members sit beside those of the caller. Without a fit the two
// frequencies are null but fit_exchanges is 0, a number in both cases.
void add_fit(json& j, const std::optional<estimate::Fit>& fit) {
    j["freq_ppm"] = fit ? json(fit->freq_ppm) : json(nullptr);
    j["freq_stderr_ppm"] = fit ? json(fit->freq_stderr_ppm) : json(nullptr);
    j["fit_exchanges"] = fit ? fit->samples : 0;
}

constexpr std::int64_t NS_PER_S = 1'000'000'000;

}  // namespace

// Division truncates towards zero, so a negative count leaves a negative remainder, which is moved
// into 0 to 999999999 by borrowing a second. For -1500000000 the division gives -1 and -500000000;
// the borrow turns that into seconds -2 and nanoseconds 500000000, which add up to -1.5 s.
json exact_ns_json(std::int64_t ns) {
    std::int64_t seconds = ns / NS_PER_S;
    std::int64_t rest = ns % NS_PER_S;
    if (rest < 0) {
        rest += NS_PER_S;
        --seconds;
    }
    return {{"seconds", seconds}, {"nanoseconds", rest}};
}

// The unsigned overload covers counts above the signed 64-bit range; its remainder cannot be
// negative, so no borrow is needed.
json exact_ns_json(std::uint64_t ns) {
    return {{"seconds", ns / NS_PER_S}, {"nanoseconds", ns % NS_PER_S}};
}

json announce_data_json(const masters::Heard& h) {
    const mivo_ptp::AnnounceFields& a = h.announce;
    return {{"grandmaster_identity", mivo_ptp::format_clock_identity(a.grandmaster_identity)},
            {"priority1", a.grandmaster_priority_1},
            {"priority2", a.grandmaster_priority_2},
            {"clock_class", a.clock_class},
            {"clock_accuracy", a.clock_accuracy},
            {"offset_scaled_log_variance", a.offset_scaled_log_variance},
            {"steps_removed", a.steps_removed},
            {"current_utc_offset", a.current_utc_offset},
            {"current_utc_offset_valid", (h.flag_field & mivo_ptp::wire::FLAG_UTC_OFFSET_VALID) != 0},
            {"time_source", a.time_source},
            {"leap61", (h.flag_field & mivo_ptp::wire::FLAG_LEAP_61) != 0},
            {"leap59", (h.flag_field & mivo_ptp::wire::FLAG_LEAP_59) != 0},
            {"two_step", h.two_step ? json(*h.two_step) : json(nullptr)},
            {"port_identity", mivo_ptp::format_port_identity(h.port_identity)},
            {"domain", h.domain},
            {"interface", h.interface_index},
            {"announces", h.announces}};
}

json heard_json(const Stamp& stamp, const masters::Heard& heard, masters::Change change) {
    json j = with_kind("heard", stamp);
    j["change"] = change == masters::Change::New ? "new" : "changed";
    // update() overwrites keys that exist already; the announce data has no "kind", "time" or
    // "change", so those set above survive.
    j.update(announce_data_json(heard));
    return j;
}

json master_lost_json(const Stamp& stamp, std::uint8_t domain) {
    json j = with_kind("master_lost", stamp);
    j["domain"] = domain;
    return j;
}

namespace {

json path_leg_json(const mivo_ptp::PathQuality& leg) {
    return {{"floor_found", leg.floor_found},
            {"floor_ns", leg.floor_ns},
            {"queueing_p50_ns", leg.queueing_p50_ns},
            {"queueing_p99_ns", leg.queueing_p99_ns},
            {"share_used", leg.share_used}};
}

}  // namespace

json path_json(const std::optional<PathView>& path) {
    if (!path) {
        return nullptr;
    }
    return {{"to_slave", path_leg_json(path->to_slave)},
            {"to_master", path_leg_json(path->to_master)}};
}

json interval_json(const Stamp& stamp, const tracking::Spread& spread,
                   const std::optional<estimate::Fit>& fit, const std::optional<PathView>& path) {
    json j = with_kind("interval", stamp);
    j.update(spread_json(spread));
    add_fit(j, fit);
    j["path"] = path_json(path);
    return j;
}

json peer_interval_json(const Stamp& stamp, const tracking::Spread& spread,
                        const std::optional<PathView>& path) {
    json j = interval_json(stamp, spread, std::nullopt, path);
    j["delay_mechanism"] = "p2p";
    return j;
}

json notice_json(const Stamp& stamp, std::uint8_t level, std::string_view text) {
    json j = with_kind("notice", stamp);
    j["level"] = mivo_ptp::level_name(level);
    j["text"] = text;
    return j;
}

json record_json(const Stamp& stamp, const mivo_ptp::LogRecord& record) {
    json j = with_kind("record", stamp);
    j["level"] = mivo_ptp::level_name(record.level);
    j["level_value"] = record.level;
    j["module"] = record.module_path;
    j["file"] = record.file;
    j["line"] = record.line;
    j["text"] = record.text;
    return j;
}

// Unlike the null members elsewhere, "timestamp" and "requesting_port_identity" are left out when
// the message has none, so readers must test for the key.
json message_json(const Stamp& stamp, const message::ReceivedMessage& message) {
    const mivo_ptp::PtpHeader& h = message.header;
    json j = with_kind("message", stamp);
    j["interface"] = message.interface_index;
    j["socket"] = message.general ? "general" : "event";
    j["type"] = mivo_ptp::message_type_name(h.message_type);
    j["message_type"] = h.message_type;
    j["domain"] = h.domain_number;
    j["sequence_id"] = h.sequence_id;
    j["source_port_identity"] = mivo_ptp::format_port_identity(h.source_port_identity);
    j["receive_time_ns"] = message.receive_time;
    j["receive_time"] = exact_ns_json(message.receive_time);
    j["flag_field"] = h.flag_field;
    // A raw correction of 98304 comes out as 1.5 ns.
    j["correction_ns"] = correction_ns(h.correction_field);
    if (message.timestamp) {
        j["timestamp"] = timestamp_json(*message.timestamp);
    }
    if (message.requesting_port_identity) {
        j["requesting_port_identity"] =
            mivo_ptp::format_port_identity(*message.requesting_port_identity);
    }
    return j;
}

json clock_id_json(const Stamp& stamp, const mivo_ptp::ClockIdFrame& frame) {
    json j = with_kind("clock_id", stamp);
    j["clock_identity"] = mivo_ptp::format_clock_identity(frame.clock_identity);
    return j;
}

json send_time_ack_json(const Stamp& stamp, const mivo_ptp::SendTimeAckFrame& ack) {
    json j = with_kind("send_time_ack", stamp);
    j["type"] = mivo_ptp::message_type_name(ack.message_type);
    j["message_type"] = ack.message_type;
    j["domain"] = ack.domain_number;
    j["sequence_id"] = ack.sequence_id;
    j["send_time_ns"] = ack.send_time;
    j["send_time"] = exact_ns_json(ack.send_time);
    return j;
}

json master_json(const Stamp& stamp, const slave::Master& master, std::uint8_t domain) {
    json j = with_kind("master", stamp);
    j["port_identity"] = mivo_ptp::format_port_identity(master.port_identity);
    j["interface"] = master.interface_index;
    j["domain"] = domain;
    return j;
}

// t1 and t4 are PTP timestamps and come only as seconds and nanoseconds. t2, t3 and the offset are
// nanosecond counts and come twice: as a number with the suffix _ns, and as an exact object
// without it.
json measurement_json(const Stamp& stamp, const slave::Measurement& m,
                      const estimate::Update& update, const ClockView& clock) {
    json j = with_kind("measurement", stamp);
    j["sequence_id"] = m.sequence_id;
    j["sync_sequence_id"] = m.sync_sequence_id;
    j["mean_path_delay_ns"] = m.result.mean_path_delay_ns;
    j["offset_ns"] = m.result.offset_ns;
    j["t1"] = timestamp_json(m.exchange.t1);
    j["t2_ns"] = m.exchange.t2;
    j["t3_ns"] = m.exchange.t3;
    j["t4"] = timestamp_json(m.exchange.t4);
    j["sync_correction_ns"] = correction_ns(m.exchange.sync_correction);
    j["resp_correction_ns"] = correction_ns(m.exchange.resp_correction);
    j["offset"] = exact_ns_json(m.result.offset_ns);
    j["t2"] = exact_ns_json(m.exchange.t2);
    j["t3"] = exact_ns_json(m.exchange.t3);
    j["residual_ns"] = update.residual_ns ? json(*update.residual_ns) : json(nullptr);
    j["outlier"] = update.outlier;
    j["estimate_offset_ns"] = optional_json(clock.estimate_offset_ns);
    j["offset_from_estimate_ns"] = optional_json(clock.offset_from_estimate_ns);
    j["clock_state"] = mivo_ptp::clock_state_name(clock.state);
    j["bound_ns"] = optional_json(clock.bound_ns);
    return j;
}

json peer_delay_json(const Stamp& stamp, const mivo_ptp::peer_delay::Measured& m,
                     const ClockView& clock) {
    json j = with_kind("peer_delay", stamp);
    j["delay_ns"] = m.delay_ns;
    j["interface"] = m.interface_index;
    j["responder_port_identity"] = mivo_ptp::format_port_identity(m.responder);
    j["receive_time_ns"] = m.local_ns;
    j["receive_time"] = exact_ns_json(m.local_ns);
    j["clock_state"] = mivo_ptp::clock_state_name(clock.state);
    j["bound_ns"] = optional_json(clock.bound_ns);
    return j;
}

namespace {

json clock_json(const ClockSummary& c) {
    json j;
    j["state"] = mivo_ptp::clock_state_name(c.state);
    j["bound_ns"] = optional_json(c.bound_ns);
    j["path"] = path_json(c.path);
    if (!c.master) {
        j["master"] = nullptr;
        return j;
    }
    const mivo_ptp::MasterInfo& m = *c.master;
    j["master"] = {
        {"port_identity", mivo_ptp::format_port_identity(m.port_identity)},
        {"grandmaster_identity", mivo_ptp::format_clock_identity(m.grandmaster_identity)},
        {"domain", m.domain},
        {"interface", m.interface_index},
        {"timescale", mivo_ptp::timescale_name(m.timescale)},
        {"utc_offset", m.utc_offset},
        {"utc_offset_valid", m.utc_offset_valid},
        {"leap61", m.leap61},
        {"leap59", m.leap59},
    };
    return j;
}

}  // namespace

json summary_json(const Stamp& stamp, const Summary& summary) {
    json j = with_kind("summary", stamp);
    // Must start as an object: value() below throws on a null json, which is what a
    // default-constructed one is. A run without messages thus shows {} and not null.
    json messages = json::object();
    for (std::size_t type = 0; type < summary.counts.by_type.size(); ++type) {
        if (std::uint64_t n = summary.counts.by_type[type]; n != 0) {
            // The reserved types share one name, so they share one count.
            std::string name(mivo_ptp::message_type_name(static_cast<std::uint8_t>(type)));
            // Adds to what an earlier type of the same name left, or to 0: two reserved types with
            // 2 and 3 messages end up as one count of 5.
            messages[name] = messages.value(name, std::uint64_t{0}) + n;
        }
    }
    j["messages"] = messages;
    j["send_time_acks"] = summary.counts.send_time_acks;
    // With no delays measured the count is 0 while delay_ns on the next line is null.
    j["measurements"] = summary.delay ? summary.delay->count : 0;
    j["delay_ns"] = delay_stats_json(summary.delay);
    j["stop_reason"] = summary.stop_reason;
    j["helper_exit"] = summary.helper_exit;
    j["clean"] = summary.clean;
    // The spread is nested under "residual" here, whereas interval_json puts the same members at
    // the top level; the fit members are at the top level in both.
    j["residual"] = summary.residuals ? spread_json(*summary.residuals) : json(nullptr);
    add_fit(j, summary.fit);
    json heard = json::array();
    for (const masters::Heard& h : summary.masters) {
        heard.push_back(announce_data_json(h));
    }
    j["masters"] = heard;
    j["domain"] = summary.domain;
    j["followed"] = summary.followed
                        ? json(mivo_ptp::format_port_identity(summary.followed->port_identity))
                        : json(nullptr);
    j["timestamps"] = summary.timestamps;
    j["stamp_fallbacks"] = summary.stamp_fallbacks;
    j["plot"] = summary.plot ? json(*summary.plot) : json(nullptr);
    j["clock"] = summary.clock ? clock_json(*summary.clock) : json(nullptr);
    // The key is present only in p2p mode; its absence marks the other mechanisms.
    if (summary.peer_delay) {
        j["delay_mechanism"] = "p2p";
    }
    return j;
}

// Indent -1 gives the compact form without line breaks, and line feeds inside strings are escaped,
// so one object is exactly one line. The false leaves non-ASCII characters as UTF-8. The replace
// handler matters because the default one throws on invalid UTF-8.
std::string to_line(const json& object) {
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
}

}  // namespace mivo_ptp_monitor::json_format
