// Which end-to-end exchanges may become a path delay. Anyone on the segment
// can answer our DELAY_REQ with the master's identity, and a master can
// stamp nonsense, so an exchange is taken only when its delay could be a
// path's:
//  - not negative and not longer than the request's own round trip (from
//    its send, t3, to the receipt of its DELAY_RESP, both local stamps): a
//    path cannot take longer one way than there and back. Both sides allow
//    for what a single exchange cannot know, the master's frequency against
//    ours over the time from the SYNC to the request (MAX_FREQUENCY_OFFSET,
//    the tolerance of two free-running oscillators), and for stamp noise;
//  - answered within MAX_ROUND_TRIP_NS: a DELAY_RESP a second late is no
//    answer on a network PTP runs on;
//  - not far from the delays taken before it (more than FAR_SIGMAS robust
//    standard deviations from their median, and more than the tolerance
//    above). A path that really changed gives AGREEING_TO_MOVE such
//    exchanges in a row that agree with each other; they are then taken as
//    the new level, so a re-routed network costs a few exchanges, not the
//    delay for good.
// The checks keep every number within a few seconds of the local stamps, so
// nothing that follows can overflow on a delay of 2^48 s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "slave/delay.hpp"

namespace mivo_ptp::delay {

enum class Verdict { taken, negative, beyond_round_trip, answered_late, far_from_others };

/// "taken", "negative", "beyond its round trip", "answered late", "far from the others".
std::string_view verdict_name(Verdict verdict);

inline constexpr double MAX_FREQUENCY_OFFSET = 200e-6;
inline constexpr double STAMP_SLACK_NS = 10'000;
inline constexpr std::uint64_t MAX_ROUND_TRIP_NS = 1'000'000'000;
inline constexpr double FAR_SIGMAS = 5;

/// The checks that need no history. `answered_ns`: the local receive time
/// of the DELAY_RESP.
Verdict check_exchange(const EndToEndExchange& exchange, const Result& result,
                       std::uint64_t answered_ns);

/// The checks above and the comparison with the delays taken before.
class DelayScreen {
public:
    /// Delays compared with; the comparison starts once MIN_HISTORY are in.
    static constexpr std::size_t HISTORY = 16;
    static constexpr std::size_t MIN_HISTORY = 8;
    static constexpr std::size_t AGREEING_TO_MOVE = 4;

    Verdict screen(const EndToEndExchange& exchange, const Result& result, std::uint64_t answered_ns);
    /// A new master: nothing to compare with.
    void reset();

private:
    void take(double delay_ns);

    std::deque<double> taken_;
    /// Far delays in a row, the candidates for a new level.
    std::vector<double> far_;
};

}  // namespace mivo_ptp::delay
