// Each panel maps its data range onto a rectangle and draws a frame, five
// labelled ticks on each axis and the axis titles; the data go on top. Times
// are seconds since the first exchange; delays and residuals in µs. A caption
// line at the top says whose run it is; the residual panel always shows its
// zero line, the value a perfectly steered clock would see.
#include "plot.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace mivo_ptp_monitor::plot {
namespace {

// Sizes are in SVG user units. The plotting area is 900 - 90 - 30 = 780 wide. LEFT holds the tick
// labels and the rotated axis title, TOP the caption and the first panel's title. GAP must fit a
// panel's tick labels (16 below it), its axis title (38 below) and the next panel's title (10
// above that panel).
constexpr int WIDTH = 900;
constexpr int PANEL_HEIGHT = 220;
constexpr int LEFT = 90;
constexpr int RIGHT = 30;
constexpr int TOP = 60;
constexpr int GAP = 70;
// A target for tick_step(), not an exact count, since steps are rounded up to 1, 2 or 5 times a
// power of ten.
constexpr int TICKS = 5;
constexpr std::size_t MAX_BINS = 50;

struct Range {
    // The defaults give a span of 1, so a Range left unfilled can still be divided by.
    double low = 0;
    double high = 1;
    double span() const { return high - low; }
};

/// A tick step of 1, 2 or 5 times a power of ten giving about TICKS ticks.
double tick_step(double span) {
    // Needs a span above 0, as the logarithm of 0 is not finite; nice() widens equal values before
    // calling. For a span of 13, raw is 2.6 and power 1; 1 and 2 are too small, so the step is 5.
    double raw = span / TICKS;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * power >= raw) {
            return m * power;
        }
    }
    // Reached when raw lies above 5 times the power: 7 gives a step of 10.
    return 10 * power;
}

/// A range around the values with round ends, widened when they are equal.
Range nice(double low, double high) {
    // A single value or a constant series would otherwise give a span of 0 and a division by it in
    // Panel. Three equal values of 3 become the range 2 to 4.
    if (high - low < 1e-9) {
        low -= 1;
        high += 1;
    }
    double step = tick_step(high - low);
    // Rounds outwards, so the data stay inside: 12 to 25 has step 5 and becomes 10 to 25.
    return {std::floor(low / step) * step, std::ceil(high / step) * step};
}

Range range_of(const std::vector<double>& values) {
    // minmax needs at least one element, so an empty series gets a plain 0 to 1 axis instead.
    if (values.empty()) {
        return {0, 1};
    }
    auto [low, high] = std::ranges::minmax(values);
    return nice(low, high);
}

struct Panel {
    int top = 0;
    Range x;
    Range y;
    double px(double v) const { return LEFT + (v - x.low) / x.span() * (WIDTH - LEFT - RIGHT); }
    // SVG's y grows downwards, so the value is subtracted from the lower edge: in the first panel,
    // with top 60, y.low lands at 280 and y.high at 60.
    double py(double v) const { return top + PANEL_HEIGHT - (v - y.low) / y.span() * PANEL_HEIGHT; }
};

// Title and labels go into the XML unescaped, so callers must pass text without markup characters;
// render_svg() passes its own fixed wording and counts.
std::string axes(const Panel& p, const std::string& title, const std::string& x_label,
                 const std::string& y_label) {
    std::string out = fmt::format(
        "<rect x='{}' y='{}' width='{}' height='{}' fill='none' stroke='#444'/>\n"
        "<text x='{}' y='{}' font-size='15' text-anchor='middle'>{}</text>\n"
        "<text x='{}' y='{}' font-size='13' text-anchor='middle'>{}</text>\n"
        "<text x='20' y='{}' font-size='13' text-anchor='middle' transform='rotate(-90 20 {})'>{}</text>\n",
        LEFT, p.top, WIDTH - LEFT - RIGHT, PANEL_HEIGHT, WIDTH / 2, p.top - 10, title, WIDTH / 2,
        p.top + PANEL_HEIGHT + 38, x_label, p.top + PANEL_HEIGHT / 2, p.top + PANEL_HEIGHT / 2,
        y_label);
    double x_step = tick_step(p.x.span());
    // Adding the step repeatedly gathers rounding error and can end a hair above high. The half
    // step of tolerance keeps that last tick from being dropped.
    for (double xv = p.x.low; xv <= p.x.high + x_step / 2; xv += x_step) {
        out += fmt::format("<text x='{:.1f}' y='{}' font-size='11' text-anchor='middle'>{:.6g}</text>\n",
                           p.px(xv), p.top + PANEL_HEIGHT + 16, xv);
    }
    double y_step = tick_step(p.y.span());
    for (double yv = p.y.low; yv <= p.y.high + y_step / 2; yv += y_step) {
        // The label is moved down by 4 because SVG places text by its baseline; this centres it
        // roughly on its grid line.
        out += fmt::format(
            "<text x='{}' y='{:.1f}' font-size='11' text-anchor='end'>{:.6g}</text>\n"
            "<line x1='{}' y1='{:.1f}' x2='{}' y2='{:.1f}' stroke='#ddd'/>\n",
            LEFT - 6, p.py(yv) + 4, yv, LEFT, p.py(yv), WIDTH - RIGHT, p.py(yv));
    }
    return out;
}

// xs and ys are read by the same index, so they must be equally long; render_svg() appends to both
// together.
std::string dots(const Panel& p, const std::vector<double>& xs, const std::vector<double>& ys,
                 const char* color) {
    std::string out;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        out += fmt::format("<circle cx='{:.1f}' cy='{:.1f}' r='1.8' fill='{}'/>\n", p.px(xs[i]),
                           p.py(ys[i]), color);
    }
    return out;
}

std::vector<std::size_t> bin_counts(const Range& range, const std::vector<double>& values) {
    std::size_t bins = histogram_bins(values.size());
    std::vector<std::size_t> counts(bins, 0);
    for (double v : values) {
        auto bin = static_cast<std::size_t>((v - range.low) / range.span() * static_cast<double>(bins));
        // A value equal to range.high would fall one past the end: with 4 bins over 0 to 20, 5
        // goes to bin 1 and 20 gives 4, which is pulled back to 3. Values must not lie below
        // range.low, since a negative number cannot be cast to an unsigned index.
        ++counts[std::min(bin, bins - 1)];
    }
    return counts;
}

std::string histogram(const Panel& p, const std::vector<std::size_t>& counts) {
    std::string out;
    // Bars divide the x range just as bin_counts() does, so both must be given the same range.
    // counts must not be empty; histogram_bins() gives at least 1.
    double width = p.x.span() / static_cast<double>(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        double x0 = p.x.low + width * static_cast<double>(i);
        out += fmt::format(
            "<rect x='{:.1f}' y='{:.1f}' width='{:.1f}' height='{:.1f}' fill='#4a7ab5'/>\n",
            p.px(x0), p.py(static_cast<double>(counts[i])), p.px(x0 + width) - p.px(x0),
            p.py(0) - p.py(static_cast<double>(counts[i])));
    }
    return out;
}

// Lands inside the panel only if 0 is within its y range, which render_svg() ensures by adding a 0
// to the residuals.
std::string zero_line(const Panel& p) {
    return fmt::format("<line x1='{}' y1='{:.1f}' x2='{}' y2='{:.1f}' stroke='#444' "
                       "stroke-dasharray='4 3'/>\n",
                       LEFT, p.py(0), WIDTH - RIGHT, p.py(0));
}

// Works byte by byte; the escaped characters are ASCII, so multi-byte UTF-8 such as the caption's
// dots passes through unchanged. The double quote needs no escape in element text, where the
// result is used.
std::string xml_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// Empty fields get wording of their own, so the line reads as a whole even when no master was
// followed. The result is not escaped; render_svg() does that.
std::string caption_line(const Caption& c) {
    std::string interfaces = c.interfaces.empty()
                                 ? std::string("every usable interface")
                                 : fmt::format("interface{} {}", c.interfaces.size() > 1 ? "s" : "",
                                               fmt::join(c.interfaces, ", "));
    return fmt::format("{} · {} · {} · {} timestamps",
                       c.master.empty() ? std::string("no master followed") : "master " + c.master,
                       interfaces, c.date, c.timestamps.empty() ? "default" : c.timestamps);
}

std::size_t histogram_bins(std::size_t samples) {
    // Square-root rule: 100 samples give 10 bins, 3000 would give 55 and are held to 50, and none
    // at all still gives 1.
    auto root = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(samples))));
    return std::clamp<std::size_t>(root, 1, MAX_BINS);
}

std::string render_svg(const std::vector<tracking::Point>& points, const Caption& caption) {
    std::vector<double> t, delay, t_res, residual;
    // Taken from the first point even if that is an outlier, so the first dot drawn may lie to the
    // right of 0.
    double start = points.empty() ? 0 : static_cast<double>(points.front().local_ns);
    for (const tracking::Point& pt : points) {
        double s = (static_cast<double>(pt.local_ns) - start) / 1e9;
        if (pt.outlier) {
            continue;
        }
        t.push_back(s);
        delay.push_back(pt.delay_ns / 1e3);
        // A point may have no residual, so residuals keep a time list of their own; sharing t
        // would pair them with the wrong times.
        if (pt.residual_ns) {
            t_res.push_back(s);
            residual.push_back(*pt.residual_ns / 1e3);
        }
    }
    Range time = range_of(t);
    Panel p1{TOP, time, range_of(delay)};
    // The extra 0 is for the axis range only and is not drawn as a dot. With no residuals at all
    // it yields the range -1 to 1.
    std::vector<double> residual_and_zero = residual;
    residual_and_zero.push_back(0);
    Panel p2{TOP + PANEL_HEIGHT + GAP, time, range_of(residual_and_zero)};
    // The y range has to wait: it depends on the counts, and those depend on the x range set here.
    Panel p3{TOP + 2 * (PANEL_HEIGHT + GAP), range_of(delay), {}};
    std::vector<std::size_t> counts = bin_counts(p3.x, delay);
    // Starting at 0 gives the bars their base line. Taking at least 5 keeps the ticks on whole
    // counts for small samples: nice(0, 5) has step 1.
    p3.y = nice(0, static_cast<double>(std::max<std::size_t>(5, std::ranges::max(counts))));
    // Comes to 60 + 660 + 140 + 50 = 910; the last 50 hold the labels below the third panel.
    int height = TOP + 3 * PANEL_HEIGHT + 2 * GAP + 50;
    std::string out = fmt::format(
        "<?xml version='1.0' encoding='UTF-8'?>\n"
        "<svg xmlns='http://www.w3.org/2000/svg' width='{}' height='{}' font-family='sans-serif'>\n"
        "<rect width='100%' height='100%' fill='white'/>\n",
        WIDTH, height);
    // The caption contains interface and master names from outside this function, hence the
    // escaping.
    out += fmt::format("<text x='{}' y='22' font-size='13' text-anchor='middle'>{}</text>\n", WIDTH / 2,
                       xml_escaped(caption_line(caption)));
    const bool peer = caption.peer_delay;
    const char* name = peer ? "peer delay" : "path delay";
    const char* samples = peer ? "measurements" : "exchanges";
    const std::string time_axis = fmt::format("time since the first {} (s)", peer ? "measurement" : "exchange");
    out += axes(p1,
                peer ? fmt::format("Peer delay ({} measurements)", delay.size())
                     : fmt::format("Path delay ({} exchanges, outliers left out)", delay.size()),
                time_axis, fmt::format("{} (µs)", name));
    // SVG paints in document order, so the data follow the axes to lie on top of the grid lines.
    out += dots(p1, t, delay, "#1f5fa8");
    out += axes(p2, peer ? "Offset residual from the estimate (none: p2p measures no exchanges)"
                         : "Offset residual from the estimate",
                time_axis, "residual (µs)");
    out += zero_line(p2);
    out += dots(p2, t_res, residual, "#b5402a");
    out += axes(p3, peer ? "Peer delay histogram" : "Path delay histogram", fmt::format("{} (µs)", name), samples);
    out += histogram(p3, counts);
    out += "</svg>\n";
    return out;
}

std::expected<void, std::string> write_svg(const std::string& path,
                                           const std::vector<tracking::Point>& points,
                                           const Caption& caption) {
    std::string svg = render_svg(points, caption);
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return std::unexpected(path + ": " + std::strerror(errno));
    }
    bool written = std::fwrite(svg.data(), 1, svg.size(), file) == svg.size();
    // Saved at once, because fclose() may change errno before the message is built.
    int write_error = errno;
    // Runs after a failed write too, so the file is released. Its result counts as well: buffered
    // data may reach the disk only here, and a full disk then shows up as a failed close.
    bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        // Reports the step that failed first: the saved errno for a short write, otherwise the one
        // fclose() left.
        return std::unexpected(path + ": " + std::strerror(written ? errno : write_error));
    }
    return {};
}

}  // namespace mivo_ptp_monitor::plot
