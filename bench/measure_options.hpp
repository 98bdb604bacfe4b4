// The measurer's command line:
//
//   ptp-bench-measure SCENARIO --peer-ns NS --peer-if IF --loadgen PATH
//       [--rate N] [--duration-ms N] [--count N] [--bursts N]
//       [--storm-rate N] [--samples FILE] [--alloc-file FILE] -- RELAY [ARGS]...
//
// SCENARIO is latency, flood, send, alloc, burst or storm. The measurer itself runs
// in the relay's namespace; the relay command (with any wrapper) follows "--".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "peer.hpp"

namespace mivo_bench {

struct MeasureOptions {
    std::string scenario;
    PeerSide peer;
    std::uint64_t rate = 10'000;
    std::uint64_t duration_ms = 2000;
    std::uint64_t count = 200;
    std::uint64_t bursts = 10;
    std::uint64_t storm_rate = 16'000;  // per kind, storm scenario
    std::string samples_file;
    std::string alloc_file;
    std::vector<std::string> relay;
};

std::expected<MeasureOptions, std::string> parse_measure_options(int argc, char** argv);

}  // namespace mivo_bench
