// ptp-bench-report: turns the bench script's results file, lines of
// "RELAY SCENARIO METRIC VALUE" (RELAY is helper, helper-kf for the helper
// with --kernel-filter, or baseline; one line per round), into the table of
// medians with their min–max spread and the ratios of both helper
// configurations to the baseline, checks the targets, and ends with one
// summary line.
//
//   ptp-bench-report RESULTS [--markdown]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "report_table.hpp"

namespace {

using mivo_bench::ReportRow;
using mivo_bench::Target;

using Key = std::tuple<std::string, std::string, std::string>;  // relay, scenario, metric

// An n of 0 marks a figure with no samples, and the three values then stay NaN, which number() and
// ratio_text() print as "-".
struct Spread {
    double median = NAN;
    double min = NAN;
    double max = NAN;
    std::size_t n = 0;
};

// Takes the samples by value because it sorts them, so the caller's list keeps its order. An even
// count has no middle sample, so the two around the middle are averaged: 4, 1, 3, 2 sorts to 1, 2,
// 3, 4, m is 2, and the median is (2 + 3) / 2 = 2.5.
Spread spread(std::vector<double> v) {
    Spread s;
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    std::size_t m = v.size() / 2;
    s.median = v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
    s.min = v.front();
    s.max = v.back();
    s.n = v.size();
    return s;
}

// Keeps about three significant digits below 100 and whole numbers from there on: 1234.6 gives
// "1235", 12.34 gives "12.3" and 0.01234 gives "0.0123". Whole values carry no decimals, so 12 is
// not shown as "12.0".
std::string number(double v) {
    if (std::isnan(v)) {
        return "-";
    }
    char buf[32];
    double a = std::fabs(v);
    if (a >= 100000) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
    } else if (a >= 100 || v == std::floor(v)) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
    } else if (a >= 10) {
        std::snprintf(buf, sizeof buf, "%.1f", v);
    } else {
        std::snprintf(buf, sizeof buf, "%.3g", v);
    }
    return buf;
}

// The range appears only when the rounds differ: samples 10, 11 and 12 give "11 [10–12]", while
// one round, or equal ones, give the bare median.
std::string cell(const Spread& s) {
    if (s.n == 0) {
        return "-";
    }
    if (s.n == 1 || s.min == s.max) {
        return number(s.median);
    }
    return number(s.median) + " [" + number(s.min) + "–" + number(s.max) + "]";
}

struct Verdict {
    double ratio = NAN;
    std::string target;
    std::string status;  // "ok", "MISS" or ""
};

// Works for either helper configuration, passed as `helper`. The ratio is filled in before the
// target is looked at, so rows without a target still show one. It stays NaN when a side has no
// samples or the baseline median is 0, and a ratio target then gets "?".
Verdict judge(const ReportRow& row, const Spread& helper, const Spread& baseline) {
    Verdict v;
    if (helper.n > 0 && baseline.n > 0 && baseline.median != 0) {
        v.ratio = helper.median / baseline.median;
    }
    char bound[32];
    switch (row.target) {
    case Target::None:
        return v;
    case Target::RatioAtMost:
        std::snprintf(bound, sizeof bound, "<= %.2fx", row.bound);
        v.target = bound;
        // The unrounded ratio is compared: 110.4 against 100 is 1.104, which prints as "1.10x" but
        // misses a bound of 1.10.
        v.status = std::isnan(v.ratio) ? "?" : v.ratio <= row.bound ? "ok" : "MISS";
        return v;
    case Target::RatioAtLeast:
        std::snprintf(bound, sizeof bound, ">= %.2fx", row.bound);
        v.target = bound;
        v.status = std::isnan(v.ratio) ? "?" : v.ratio >= row.bound ? "ok" : "MISS";
        return v;
    case Target::Zero:
        v.target = "0";
        // The worst round decides here, not the median: rounds of 0, 0 and 1 have a median of 0
        // and still give "MISS".
        v.status = helper.n == 0 ? "?" : helper.max == 0 ? "ok" : "MISS";
        return v;
    }
    return v;
}

std::string ratio_text(double r) {
    if (std::isnan(r)) {
        return "-";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fx", r);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: ptp-bench-report RESULTS [--markdown]\n", stderr);
        return 2;
    }
    // The flag is recognised only as the second argument, after the results file.
    const bool markdown = argc > 2 && std::string(argv[2]) == "--markdown";
    std::map<Key, std::vector<double>> values;
    std::ifstream in(argv[1]);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string relay, scenario, metric;
        double value = 0;
        // A line with fewer than four fields, or whose fourth is not a number, is skipped.
        // Repeated keys are the rounds of one figure, so each value is appended, never
        // overwritten.
        if (fields >> relay >> scenario >> metric >> value) {
            values[{relay, scenario, metric}].push_back(value);
        }
    }
    // Both formats take exactly eight strings and serve the heading and the rows alike, so a new
    // column has to be added to both formats and both calls.
    const char* format = markdown ? "| %s | %s | %s | %s | %s | %s | %s | %s |\n"
                                  : "%-40s %-26s %-26s %-26s %-7s %-7s %-9s %s\n";
    std::printf(format, "figure", "helper", "helper --kernel-filter", "baseline", "ratio", "ratio kf", "target", "");
    if (markdown) {
        std::printf("|---|---|---|---|---|---|---|---|\n");
    }
    std::string summary;
    int met = 0;
    int targets = 0;
    std::string missed;
    for (const ReportRow& row : mivo_bench::report_rows()) {
        auto of = [&](const char* relay) {
            return spread(values[{relay, std::string(row.scenario), std::string(row.metric)}]);
        };
        Spread h = of("helper");
        Spread k = of("helper-kf");
        Spread b = of("baseline");
        // A figure that no relay was measured for is left out entirely, so a partial run does not
        // count its targets as missed. With samples from just one relay the row stays and a ratio
        // target may become "?".
        if (h.n == 0 && k.n == 0 && b.n == 0) {
            continue;
        }
        Verdict vh = judge(row, h, b);
        Verdict vk = judge(row, k, b);
        // Both ratios are printed, but the target and status columns and the summary follow the
        // configuration the row judges.
        Verdict v = row.judged == "helper-kf" ? vk : vh;
        std::string label = std::string(row.label) + (row.unit.empty() ? "" : " (" + std::string(row.unit) + ")");
        std::printf(format, label.c_str(), cell(h).c_str(), cell(k).c_str(), cell(b).c_str(),
                    ratio_text(vh.ratio).c_str(), ratio_text(vk.ratio).c_str(), v.target.c_str(), v.status.c_str());
        // A "?" counts as a target that was not met, so it raises the total and puts the row's
        // short name in the missed list.
        if (!v.status.empty()) {
            ++targets;
            met += v.status == "ok" ? 1 : 0;
            if (v.status != "ok") {
                missed += " " + std::string(row.summary);
            }
        }
        // A zero target is summarised by the judged helper's median itself, since its ratio says
        // nothing about reaching 0. Other rows give the ratio, even when they have no target.
        if (!row.summary.empty()) {
            summary += " " + std::string(row.summary) + "=" +
                       (row.target == Target::Zero ? number((row.judged == "helper-kf" ? k : h).median) : ratio_text(v.ratio));
        }
    }
    // Missed targets appear in this line alone: the exit status is 0 with or without them, and 2
    // is kept for a missing argument.
    std::printf("%sSUMMARY helper/baseline:%s | targets met %d/%d%s%s\n", markdown ? "\n" : "", summary.c_str(),
                met, targets, missed.empty() ? "" : " | missed:", missed.c_str());
    return 0;
}
