// The wall-clock time at which the monitor shows something, in the two forms
// its outputs use. Receive and send times of the helper are monotonic and are
// shown as they are; this one only tells the reader when a line appeared.
#pragma once

#include <string>

namespace mivo_ptp_monitor {

struct Stamp {
    /// Local time of day, "HH:MM:SS.mmm".
    std::string time_of_day;
    /// Seconds since the epoch, millisecond resolution.
    double unix_time = 0;
};

Stamp stamp_now();

}  // namespace mivo_ptp_monitor
