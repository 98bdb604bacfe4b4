// Kernel software stamps are readings of the realtime clock; the channel
// carries monotonic nanoseconds. This unit turns one into the other with the
// offset realtime - monotonic, read as a bracket (monotonic, realtime,
// monotonic) once per wake-up of the relay loop, and decides per stamp
// whether it can be trusted or the helper's own user-space reading is used.
//
// NTP slews both clocks alike, so the offset only moves when the realtime
// clock is set. A set is noticed two ways: the caller says so (a cancelled
// realtime timer), or the offset of this wake-up differs from the last one by
// more than the two brackets can explain. In the wake-up that notices it, the
// stamps may have been taken on either side of the set, so none is used.
//
// The clock readings are injected, so that the conversion and the step
// handling can be tested without touching the machine's clocks.
#pragma once

#include <cstdint>
#include <string_view>

namespace mivo_ptp_helper::timestamp {

// One reading of both clocks, in nanoseconds.
struct ClockBracket {
    std::uint64_t mono_before;
    std::uint64_t real;
    std::uint64_t mono_after;
};

using BracketSource = ClockBracket (*)();

// The system's clocks, read in the order of the bracket.
ClockBracket read_system_bracket();

// A bracket wider than this is read again (the thread was preempted or
// interrupted between the readings; undisturbed, the three readings take
// 30-80 ns), up to BRACKET_TRIES times; the narrowest one is kept. Half the
// width bounds the error of the offset.
inline constexpr std::uint64_t WIDE_BRACKET_NS = 500;
inline constexpr int BRACKET_TRIES = 4;
// An offset change beyond the brackets' own uncertainty and this margin is a
// set of the realtime clock.
inline constexpr std::uint64_t STEP_MARGIN_NS = 50'000;
// Why a kernel stamp was not used. Each reason shows a stamp that cannot be
// right; a stamp is never replaced for being old, since a helper that was
// stopped or starved reads datagrams late whose stamps are right.
enum class Fallback : std::uint8_t {
    None,
    Missing,       // no stamp in the control data, or a zero stamp
    Truncated,     // MSG_CTRUNC: the control data did not fit
    TooLate,       // after the reading that bounds it from above
    TooEarly,      // a send's stamp before the reading taken before `sendto`
    AcrossStep,    // the realtime clock was set around this wake-up
    BeforeSocket,  // a receive stamp before the sockets were created
};
inline constexpr std::size_t FALLBACK_KINDS = 7;

// The reason as a warning shows it.
std::string_view fallback_reason(Fallback f);

// A time on the channel and where it came from.
struct Stamp {
    std::uint64_t mono;
    Fallback fallback;
};

class RealtimeToMonotonic {
public:
    explicit RealtimeToMonotonic(BracketSource source = read_system_bracket) : source_(source) {}

    // Reads the offset for the datagrams of this wake-up. `set_signalled`:
    // the realtime clock was set since the last wake-up.
    void wake_up(bool set_signalled);

    // The monotonic time of a kernel stamp `real` (0 when the control data
    // held none) that must lie between `lower` and `upper`, both monotonic
    // readings of the helper. A stamp that does not fit gives `fallback_time`.
    // Within the offset's uncertainty a stamp is moved to the nearer bound.
    Stamp convert(std::uint64_t real, bool truncated, std::uint64_t lower, std::uint64_t upper,
                  std::uint64_t fallback_time) const;

    // The receive case: the stamp must lie between `created`, a reading
    // taken before the sockets were created (0: not known), and the
    // user-space reading `user` taken right after the receive, which also
    // stands in for it.
    Stamp convert_receive(std::uint64_t real, bool truncated, std::uint64_t user, std::uint64_t created = 0) const;

    bool stepped() const { return stepped_; }
    std::int64_t offset() const { return offset_; }
    std::uint64_t uncertainty() const { return uncertainty_; }

private:
    BracketSource source_;
    std::int64_t offset_ = 0;       // realtime - monotonic
    std::uint64_t uncertainty_ = 0;  // half the bracket's width
    bool have_offset_ = false;
    bool stepped_ = false;
};

// Lets a warning through at most once per WARNING_INTERVAL_NS and counts the
// occurrences it held back, so that a later warning can tell them: the next
// occurrence's, or the one that `lapsed` or `rest` asks for when no further
// occurrence comes.
class RateLimit {
public:
    // One occurrence at monotonic time `now`: the number of occurrences to
    // report (this one and the ones held back) when a warning is due, else 0.
    std::uint64_t occur(std::uint64_t now);
    // At monotonic time `now`, without an occurrence: the occurrences held
    // back, when the interval of the last warning has lapsed, else 0.
    std::uint64_t lapsed(std::uint64_t now);
    // The occurrences held back, to be reported at the end whatever the time.
    std::uint64_t rest();

private:
    bool warned_ = false;
    std::uint64_t last_ = 0;
    std::uint64_t held_ = 0;
};

inline constexpr std::uint64_t WARNING_INTERVAL_NS = 1'000'000'000;

}  // namespace mivo_ptp_helper::timestamp
