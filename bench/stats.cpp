/*
 * Turns nanosecond samples into microsecond figures by sorting a copy and picking ranks from it,
 * and writes figures to stdout and raw samples to a file.
 */
#include "stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace mivo_bench {

namespace {
double rank(const std::vector<std::int64_t>& sorted, double q) {
    std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    // With 10 samples, q 0.50 picks index 4 and q 0.99 rounds 9.9 up to rank 10, index 9. The
    // vector must not be empty, which distribution() ensures by returning zeros first.
    return static_cast<double>(sorted[std::clamp<std::size_t>(i, 1, sorted.size()) - 1]) / 1000.0;
}
}  // namespace

Distribution distribution(std::vector<std::int64_t> samples_ns) {
    if (samples_ns.empty()) {
        return {};
    }
    std::sort(samples_ns.begin(), samples_ns.end());
    return Distribution{rank(samples_ns, 0.50), rank(samples_ns, 0.99),
                        static_cast<double>(samples_ns.back()) / 1000.0};
}

void emit(std::string_view metric, double value) {
    std::printf("%.*s %.6g\n", static_cast<int>(metric.size()), metric.data(), value);
    std::fflush(stdout);
}

void append_samples(const std::string& path, const std::vector<std::int64_t>& samples_ns) {
    if (path.empty()) {
        return;
    }
    std::ofstream out(path, std::ios::app);
    for (std::int64_t s : samples_ns) {
        out << s << '\n';
    }
}

}  // namespace mivo_bench
