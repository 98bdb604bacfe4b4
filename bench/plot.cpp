// ptp-bench-plot: the cumulative distributions of two latency sample files
// (ns, one per line) as one SVG image: the fraction of messages at or below
// each latency, helper against baseline, on a logarithmic latency axis (the
// body of a distribution is some tens of microseconds wide, its tail reaches
// milliseconds) up to the 99.9th percentile of the slower of the two, with
// their p50 and p99 in the legend.
//
//   ptp-bench-plot HELPER_SAMPLES BASELINE_SAMPLES OUT.svg [TITLE]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The margins leave a plot area of 720 - 70 - 20 = 630 by 440 - 40 - 60 = 340 units.
constexpr double WIDTH = 720;
constexpr double HEIGHT = 440;
constexpr double LEFT = 70;
constexpr double RIGHT = 20;
constexpr double TOP = 40;
constexpr double BOTTOM = 60;
constexpr std::size_t CURVE_POINTS = 400;

// The samples must be sorted, as quantile indexes by rank and curve searches by bisection.
struct Series {
    std::string name;
    std::string colour;
    std::vector<double> us;  // sorted
};

// Reads up to the end or the first word that is not a number, turning 1500 ns into 1.5 µs. A file
// that cannot be opened gives an empty list, which main rejects.
std::vector<double> load(const char* path) {
    std::vector<double> v;
    std::ifstream in(path);
    double ns = 0;
    while (in >> ns) {
        v.push_back(ns / 1000.0);
    }
    std::sort(v.begin(), v.end());
    return v;
}

// Nearest-rank quantile, so the result is a measured value and not an interpolated one. With 10
// samples, q = 0.5 gives rank 5 and returns v[4], while q = 0.99 gives 9.9, rounded up to rank 10.
double quantile(const std::vector<double>& v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    // The clamp keeps the rank within 1 and the size, so q = 0 returns the smallest sample.
    return v[std::clamp<std::size_t>(i, 1, v.size()) - 1];
}

// Position of latency `x` (µs) on the plot's width.
double x_pos(double x, double x_min, double x_max) {
    // Equal ratios take equal widths: between 10 and 1000, a latency of 100 lies halfway, at 70 +
    // 315 = 385. It needs 0 < x_min < x_max, which main arranges.
    return LEFT + (std::log10(x) - std::log10(x_min)) / (std::log10(x_max) - std::log10(x_min)) *
                      (WIDTH - LEFT - RIGHT);
}

void axes(std::FILE* out, double x_min, double x_max) {
    const double pw = WIDTH - LEFT - RIGHT;
    const double ph = HEIGHT - TOP - BOTTOM;
    std::fprintf(out, "<rect x='%g' y='%g' width='%g' height='%g' fill='none' stroke='#444'/>\n", LEFT, TOP, pw, ph);
    // Grid lines at 1, 2 and 5 of every decade.
    for (double decade = std::pow(10.0, std::floor(std::log10(x_min))); decade <= x_max; decade *= 10) {
        for (double m : {1.0, 2.0, 5.0}) {
            double x = m * decade;
            // The first decade starts at or below x_min, so some marks fall outside the axis. With
            // x_min = 30, the marks 10 and 20 are skipped and 50 is the first one drawn.
            if (x < x_min || x > x_max) {
                continue;
            }
            double px = x_pos(x, x_min, x_max);
            std::fprintf(out, "<line x1='%.1f' y1='%g' x2='%.1f' y2='%g' stroke='#ddd'/>\n", px, TOP, px, TOP + ph);
            std::fprintf(out, "<text x='%.1f' y='%g' text-anchor='middle'>%g</text>\n", px, TOP + ph + 18, x);
        }
    }
    for (int i = 0; i <= 10; i += 2) {
        // SVG's y grows downwards, so the fraction is taken off the bottom edge: 0.4 lies at 40 +
        // 340 - 136 = 244.
        double py = TOP + ph - i / 10.0 * ph;
        std::fprintf(out, "<line x1='%g' y1='%.1f' x2='%g' y2='%.1f' stroke='#ddd'/>\n", LEFT, py, LEFT + pw, py);
        std::fprintf(out, "<text x='%g' y='%.1f' text-anchor='end'>%.1f</text>\n", LEFT - 6, py + 4, i / 10.0);
    }
    std::fprintf(out, "<text x='%g' y='%g' text-anchor='middle'>latency (µs, logarithmic)</text>\n", LEFT + pw / 2,
                 HEIGHT - 18);
    std::fprintf(out,
                 "<text x='18' y='%g' text-anchor='middle' transform='rotate(-90 18 %g)'>fraction of messages</text>\n",
                 TOP + ph / 2, TOP + ph / 2);
}

// Draws a fixed 401 points, so the size of the image does not grow with the number of samples.
void curve(std::FILE* out, const Series& s, double x_min, double x_max) {
    const double ph = HEIGHT - TOP - BOTTOM;
    std::fprintf(out, "<polyline fill='none' stroke='%s' stroke-width='2' points='", s.colour.c_str());
    for (std::size_t i = 0; i <= CURVE_POINTS; ++i) {
        // Steps by a constant ratio, which spaces the points evenly on the logarithmic axis. From
        // 10 to 1000, point 200 is at 100.
        double x = x_min * std::pow(x_max / x_min, static_cast<double>(i) / CURVE_POINTS);
        // upper_bound finds the first sample above x, so its index is the count of samples at or
        // below x: for 1, 2, 2, 5 and x = 2 that is 3 of 4, or 0.75. An empty series would divide
        // by zero.
        double frac = static_cast<double>(std::upper_bound(s.us.begin(), s.us.end(), x) - s.us.begin()) /
                      static_cast<double>(s.us.size());
        std::fprintf(out, "%.1f,%.1f ", x_pos(x, x_min, x_max), TOP + ph - frac * ph);
    }
    std::fprintf(out, "'/>\n");
}

// Bottom right, where both curves have long reached the top.
void legend(std::FILE* out, const std::vector<Series>& series) {
    // Starts higher the more series there are, so that the rows end just above the bottom edge at
    // 380: two series give 344 and 364.
    double y = HEIGHT - BOTTOM - 20 * static_cast<double>(series.size()) + 4;
    for (const Series& s : series) {
        double x = WIDTH - RIGHT - 290;
        std::fprintf(out, "<line x1='%g' y1='%g' x2='%g' y2='%g' stroke='%s' stroke-width='3'/>\n", x, y - 4, x + 24,
                     y - 4, s.colour.c_str());
        std::fprintf(out, "<text x='%g' y='%g'>%s: p50 %.1f µs, p99 %.1f µs (n=%zu)</text>\n", x + 30, y,
                     s.name.c_str(), quantile(s.us, 0.5), quantile(s.us, 0.99), s.us.size());
        y += 20;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: ptp-bench-plot HELPER_SAMPLES BASELINE_SAMPLES OUT.svg [TITLE]\n", stderr);
        return 2;
    }
    std::vector<Series> series = {{"helper", "#d62728", load(argv[1])}, {"baseline", "#1f77b4", load(argv[2])}};
    // Must come before front() below, which is undefined on an empty vector.
    if (series[0].us.empty() || series[1].us.empty()) {
        std::fputs("ptp-bench-plot: a sample file is empty\n", stderr);
        return 1;
    }
    const std::string title = argc > 4 ? argv[4] : "Receive-stamp latency, cumulative distribution";
    double x_min = std::min(series[0].us.front(), series[1].us.front());
    // Ending at the 99.9th percentile keeps a few extreme samples from squeezing the rest, so a
    // curve may stop slightly short of 1.
    double x_max = std::max(quantile(series[0].us, 0.999), quantile(series[1].us, 0.999));
    // A logarithmic axis cannot start at 0: a smallest sample of 0.4 µs rounds down to 0 and is
    // raised to 1. Samples below the start still count in the first point's fraction.
    x_min = std::max(std::floor(x_min), 1.0);
    // At least one doubling keeps the divisor in x_pos from being zero. Samples between 12.3 and
    // 12.9 give an axis from 12 to 24.
    x_max = std::max(std::ceil(x_max), x_min * 2);
    std::FILE* out = std::fopen(argv[3], "w");
    if (out == nullptr) {
        std::perror(argv[3]);
        return 1;
    }
    std::fprintf(out,
                 "<svg xmlns='http://www.w3.org/2000/svg' width='%g' height='%g' font-family='sans-serif' "
                 "font-size='12'>\n<rect width='100%%' height='100%%' fill='white'/>\n",
                 WIDTH, HEIGHT);
    std::fprintf(out, "<text x='%g' y='24' text-anchor='middle' font-size='15'>%s</text>\n", WIDTH / 2, title.c_str());
    axes(out, x_min, x_max);
    for (const Series& s : series) {
        curve(out, s, x_min, x_max);
    }
    legend(out, series);
    std::fprintf(out, "</svg>\n");
    // fclose writes out what is still buffered, so a full disk may show up only here.
    return std::fclose(out) == 0 ? 0 : 1;
}
