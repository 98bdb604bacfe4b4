// The wall-clock time at which the monitor shows something, in the two forms
// its outputs use. Receive and send times of the helper are monotonic and are
// shown as they are; this one only tells the reader when a line appeared.
// Decoding a saved stream has no such time: its lines carry none.
#pragma once

#include <optional>
#include <string>

namespace mivo_ptp_monitor {

struct Stamp {
    /// Local time of day, "HH:MM:SS.mmm"; what a line starts with (empty:
    /// nothing).
    std::string time_of_day;
    /// Seconds since the epoch, millisecond resolution; none when decoding.
    std::optional<double> unix_time;
};

Stamp stamp_now();

}  // namespace mivo_ptp_monitor
