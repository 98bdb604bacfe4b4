// Reading the monotonic clock.
#include "clock.hpp"

namespace mivo_ptp_helper::clock {

std::uint64_t time() {
    timespec t{};
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
        return 0;
    }
    return from_timespec(t);
}

}  // namespace mivo_ptp_helper::clock
