// The monitor's machine-readable output: one JSON object per line, with a
// "kind" member saying what it describes ("record", "clock_id", "message",
// "send_time_ack", "heard", "master", "master_lost", "measurement",
// "peer_delay", "interval", "notice", "summary"). Times of the helper are
// monotonic nanoseconds; "time" is the wall-clock time (Unix seconds) at
// which the monitor saw the item. In p2p mode the interval and summary
// objects carry "delay_mechanism": "p2p", and their delays are peer delays.
//
// Nanosecond values that can pass 2^53 (offsets near the master's whole time,
// monotonic times after 104 days) also come as {"seconds", "nanoseconds"}
// objects (nanoseconds 0 to 999999999, seconds negative for a negative
// value), which tools that read every number as a double (jq) keep exact.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "clock_view.hpp"
#include "slave_units.hpp"
#include "mivo_ptp/frames.hpp"
#include "slave/peer_delay.hpp"
#include "mivo_ptp/records.hpp"
#include "stamp.hpp"
#include "summary.hpp"
#include "tracking.hpp"

namespace mivo_ptp_monitor::json_format {

nlohmann::json record_json(const Stamp& stamp, const mivo_ptp::LogRecord& record);
nlohmann::json message_json(const Stamp& stamp, const message::ReceivedMessage& message);
nlohmann::json clock_id_json(const Stamp& stamp, const mivo_ptp::ClockIdFrame& frame);
nlohmann::json send_time_ack_json(const Stamp& stamp, const mivo_ptp::SendTimeAckFrame& ack);
nlohmann::json master_json(const Stamp& stamp, const slave::Master& master, std::uint8_t domain);
nlohmann::json measurement_json(const Stamp& stamp, const slave::Measurement& measurement,
                                const estimate::Update& update = {}, const ClockView& clock = {});
nlohmann::json peer_delay_json(const Stamp& stamp, const mivo_ptp::peer_delay::Measured& measured,
                               const ClockView& clock = {});
nlohmann::json heard_json(const Stamp& stamp, const masters::Heard& heard, masters::Change change);
nlohmann::json announce_data_json(const masters::Heard& heard);
nlohmann::json master_lost_json(const Stamp& stamp, std::uint8_t domain);
/// With "path": the network per direction (path_json), null before the
/// clock has an estimate.
nlohmann::json interval_json(const Stamp& stamp, const tracking::Spread& spread,
                             const std::optional<estimate::Fit>& fit,
                             const std::optional<PathView>& path = std::nullopt);
/// The interval object of p2p mode: no residuals nor fit, peer delays.
nlohmann::json peer_interval_json(const Stamp& stamp, const tracking::Spread& spread,
                                  const std::optional<PathView>& path = std::nullopt);
/// {"to_slave": leg, "to_master": leg}, each leg {"floor_found",
/// "floor_ns", "queueing_p50_ns", "queueing_p99_ns", "share_used"}; null
/// for nullopt.
nlohmann::json path_json(const std::optional<PathView>& path);
nlohmann::json notice_json(const Stamp& stamp, std::uint8_t level, std::string_view text);
/// {"seconds", "nanoseconds"} of a nanosecond count, exact in any JSON reader.
nlohmann::json exact_ns_json(std::int64_t ns);
nlohmann::json exact_ns_json(std::uint64_t ns);
nlohmann::json summary_json(const Stamp& stamp, const Summary& summary);

/// One line, line feed included. Bytes that are not UTF-8 (a record cut in
/// the middle of a character) become U+FFFD instead of failing.
std::string to_line(const nlohmann::json& object);

}  // namespace mivo_ptp_monitor::json_format
