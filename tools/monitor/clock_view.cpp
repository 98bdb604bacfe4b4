// The clock's view of one exchange and of the end of a run, from a snapshot:
// arithmetic on the snapshot only, so the lines show what an application
// reading the clock at that moment would get.
#include "clock_view.hpp"


namespace mivo_ptp_monitor {
namespace {

std::optional<std::uint64_t> bounded(std::uint64_t bound_ns) {
    return bound_ns == mivo_ptp::UNBOUNDED_NS ? std::nullopt : std::optional(bound_ns);
}

}  // namespace

ClockView view_of(const mivo_ptp::ClockSnapshot& snapshot, const slave::Measurement& m) {
    ClockView view;
    mivo_ptp::ClockReading reading = snapshot.at(m.exchange.t2);
    view.state = reading.state;
    view.bound_ns = bounded(reading.bound_ns);
    view.estimate_offset_ns = snapshot.offset_ns(m.exchange.t2);
    std::int64_t difference = 0;
    if (view.estimate_offset_ns &&
        !__builtin_sub_overflow(m.result.offset_ns, *view.estimate_offset_ns, &difference)) {
        view.offset_from_estimate_ns = difference;
    }
    return view;
}

ClockView view_at(const mivo_ptp::ClockSnapshot& snapshot, std::uint64_t local_ns) {
    mivo_ptp::ClockReading reading = snapshot.at(local_ns);
    ClockView view;
    view.state = reading.state;
    view.bound_ns = bounded(reading.bound_ns);
    return view;
}

std::optional<PathView> path_of(const mivo_ptp::ClockSnapshot& snapshot, bool peer_delay) {
    if (!snapshot.mapped) {
        return std::nullopt;
    }
    return PathView{snapshot.to_slave, snapshot.to_master, peer_delay};
}

ClockSummary summary_of(const mivo_ptp::ClockSnapshot& snapshot, std::uint64_t monotonic_ns,
                        bool peer_delay) {
    mivo_ptp::ClockReading reading = snapshot.at(monotonic_ns);
    ClockSummary summary{reading.state, bounded(reading.bound_ns), std::nullopt,
                         path_of(snapshot, peer_delay)};
    if (snapshot.has_master) {
        summary.master = snapshot.master;
    }
    return summary;
}

}  // namespace mivo_ptp_monitor
