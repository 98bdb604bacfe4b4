// The monitor's machine-readable output: one JSON object per line, with a
// "kind" member saying what it describes ("record", "clock_id", "message",
// "send_time_ack", "master", "measurement", "summary"). Times of the helper
// are monotonic nanoseconds; "time" is the wall-clock time (Unix seconds) at
// which the monitor saw the item.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "message.hpp"
#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/records.hpp"
#include "slave.hpp"
#include "stamp.hpp"
#include "summary.hpp"

namespace mivo_ptp_monitor::json_format {

nlohmann::json record_json(const Stamp& stamp, const mivo_ptp::LogRecord& record);
nlohmann::json message_json(const Stamp& stamp, const message::ReceivedMessage& message);
nlohmann::json clock_id_json(const Stamp& stamp, const mivo_ptp::ClockIdFrame& frame);
nlohmann::json send_time_ack_json(const Stamp& stamp, const mivo_ptp::SendTimeAckFrame& ack);
nlohmann::json master_json(const Stamp& stamp, const slave::Master& master, std::uint8_t domain);
nlohmann::json measurement_json(const Stamp& stamp, const slave::Measurement& measurement);
nlohmann::json summary_json(const Stamp& stamp, const Summary& summary);

/// One line, line feed included. Bytes that are not UTF-8 (a record cut in
/// the middle of a character) become U+FFFD instead of failing.
std::string to_line(const nlohmann::json& object);

}  // namespace mivo_ptp_monitor::json_format
