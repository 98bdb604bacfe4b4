// The picture of a run (--plot FILE.svg): path delay and offset residual of
// each exchange over the run's time, and a histogram of the path delays.
// Plain SVG written by hand, so that it needs nothing to make and any
// browser or rsvg-convert shows it.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "tracking.hpp"

namespace mivo_ptp_monitor::plot {

/// The SVG document for these exchanges.
std::string render_svg(const std::vector<tracking::Point>& points);

std::expected<void, std::string> write_svg(const std::string& path,
                                           const std::vector<tracking::Point>& points);

}  // namespace mivo_ptp_monitor::plot
