#include "json_format.hpp"

namespace mivo_ptp_monitor::json_format {
namespace {

using nlohmann::json;

/// Correction fields are 2^-16 ns on the wire.
double correction_ns(std::int64_t scaled) { return static_cast<double>(scaled) / 65536.0; }

json timestamp_json(const mivo_ptp::PtpTimestamp& t) {
    return {{"seconds", t.seconds}, {"nanoseconds", t.nanoseconds}};
}

json with_kind(const char* kind, const Stamp& stamp) {
    return {{"kind", kind}, {"time", stamp.unix_time}};
}

json delay_stats_json(const std::optional<stats::DelayStats>& d) {
    if (!d) {
        return nullptr;
    }
    return {{"min", d->min},       {"median", d->median}, {"p99", d->p99},
            {"max", d->max},       {"stddev", d->stddev}};
}

}  // namespace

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
    j["flag_field"] = h.flag_field;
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
    return j;
}

json master_json(const Stamp& stamp, const slave::Master& master, std::uint8_t domain) {
    json j = with_kind("master", stamp);
    j["port_identity"] = mivo_ptp::format_port_identity(master.port_identity);
    j["interface"] = master.interface_index;
    j["domain"] = domain;
    return j;
}

json measurement_json(const Stamp& stamp, const slave::Measurement& m) {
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
    return j;
}

json summary_json(const Stamp& stamp, const Summary& summary) {
    json j = with_kind("summary", stamp);
    json messages = json::object();
    for (std::size_t type = 0; type < summary.counts.by_type.size(); ++type) {
        if (std::uint64_t n = summary.counts.by_type[type]; n != 0) {
            // The reserved types share one name, so they share one count.
            std::string name(mivo_ptp::message_type_name(static_cast<std::uint8_t>(type)));
            messages[name] = messages.value(name, std::uint64_t{0}) + n;
        }
    }
    j["messages"] = messages;
    j["send_time_acks"] = summary.counts.send_time_acks;
    j["measurements"] = summary.delay ? summary.delay->count : 0;
    j["delay_ns"] = delay_stats_json(summary.delay);
    j["stop_reason"] = summary.stop_reason;
    j["helper_exit"] = summary.helper_exit;
    j["clean"] = summary.clean;
    j["timestamps"] = summary.timestamps;
    j["stamp_fallbacks"] = summary.stamp_fallbacks;
    return j;
}

std::string to_line(const json& object) {
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
}

}  // namespace mivo_ptp_monitor::json_format
