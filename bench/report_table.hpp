// The figures of the bench report, in the order printed: which measured
// metric each row shows and which target, if any, the ratio to the baseline
// (or the value itself) of one helper configuration must meet: the helper
// with its defaults, or with --kernel-filter.
#pragma once

#include <span>
#include <string_view>

namespace mivo_bench {

enum class Target {
    None,
    RatioAtMost,   // helper / baseline <= bound
    RatioAtLeast,  // helper / baseline >= bound
    Zero,          // the helper's value is 0
};

struct ReportRow {
    std::string_view scenario;  // as tagged by the bench script
    std::string_view metric;    // as printed by the measurer or the script
    std::string_view label;
    std::string_view unit;
    Target target;
    double bound;
    std::string_view summary;  // short name in the summary line; empty: not summarised ("kf." when
                               // the figure is the --kernel-filter helper's)
    std::string_view judged;   // the relay the target is about: "helper" or "helper-kf"
};

std::span<const ReportRow> report_rows();

}  // namespace mivo_bench
