// Order statistics of latency samples and the measurer's output: one
// "metric value" line per figure, which the bench script tags with the relay
// and the scenario.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mivo_bench {

struct Distribution {
    double p50_us = 0;
    double p99_us = 0;
    double max_us = 0;
};

// Nearest-rank percentiles of samples in ns, reported in µs.
Distribution distribution(std::vector<std::int64_t> samples_ns);

void emit(std::string_view metric, double value);

// Appends the samples (ns, one per line) to `path`, if not empty.
void append_samples(const std::string& path, const std::vector<std::int64_t>& samples_ns);

}  // namespace mivo_bench
