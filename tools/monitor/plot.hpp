// The picture of a run (--plot FILE.svg): path delay and offset residual of
// each exchange over the run's time, and a histogram of the path delays; in
// p2p mode the peer delays, which have no residual of their own.
// Plain SVG written by hand, so that it needs nothing to make and any
// browser or rsvg-convert shows it.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "tracking.hpp"

namespace mivo_ptp_monitor::plot {

/// What the caption line under the title says about the run.
struct Caption {
    /// The port identity of the master followed at the end; empty: none.
    std::string master;
    /// The interfaces as given with -i; empty: every usable one.
    std::vector<std::string> interfaces;
    /// When the run started, in UTC ("2026-12-21 08:30:00 UTC").
    std::string date;
    /// The helper's --timestamps mode; empty: its default.
    std::string timestamps;
    /// The points are peer delays (p2p), not e2e exchanges.
    bool peer_delay = false;
};

/// "master 001122.fffe.334455-1 · interface eth0 · 2026-12-21 08:30:00 UTC ·
/// kernel timestamps".
std::string caption_line(const Caption& caption);

/// Bins of the delay histogram for this many samples: about their square
/// root, at least 1 and at most 50.
std::size_t histogram_bins(std::size_t samples);

/// The SVG document for these exchanges.
std::string render_svg(const std::vector<tracking::Point>& points, const Caption& caption);

std::expected<void, std::string> write_svg(const std::string& path,
                                           const std::vector<tracking::Point>& points,
                                           const Caption& caption);

}  // namespace mivo_ptp_monitor::plot
