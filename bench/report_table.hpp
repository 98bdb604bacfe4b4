// The figures of the bench report, in the order printed: which measured
// metric each row shows and which target, if any, the helper/baseline ratio
// (or the helper's own value) must meet.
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
    std::string_view summary;  // short name in the summary line; empty: not summarised
};

std::span<const ReportRow> report_rows();

}  // namespace mivo_bench
