// ptp-bench-measure: drives one scenario against one relay and prints its
// figures as "metric value" lines (see measure_options.hpp for the command line).
#include <cstdio>
#include <csignal>
#include <map>

#include "measure_options.hpp"
#include "scenarios.hpp"

int main(int argc, char** argv) {
    // Without this, writing to a pipe whose reader has gone, such as the input of a relay that
    // died, would kill the process. With the signal ignored, the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::expected<mivo_bench::MeasureOptions, std::string> o = mivo_bench::parse_measure_options(argc, argv);
    if (!o) {
        std::fprintf(stderr, "ptp-bench-measure: %s\n", o.error().c_str());
        return 2;
    }
    // The entries share one signature, so the lookup alone picks the code to run.
    const std::map<std::string, mivo_bench::ScenarioResult (*)(const mivo_bench::MeasureOptions&)> scenarios = {
        {"latency", mivo_bench::run_latency}, {"flood", mivo_bench::run_flood}, {"send", mivo_bench::run_send},
        {"alloc", mivo_bench::run_alloc},     {"burst", mivo_bench::run_burst},
        {"storm", mivo_bench::run_storm},
    };
    auto it = scenarios.find(o->scenario);
    if (it == scenarios.end()) {
        std::fprintf(stderr, "ptp-bench-measure: unknown scenario %s\n", o->scenario.c_str());
        return 2;
    }
    mivo_bench::ScenarioResult r = it->second(*o);
    // Status 1 means that the scenario ran and failed; 2 is kept for a bad command line or an
    // unknown scenario.
    if (!r) {
        std::fprintf(stderr, "ptp-bench-measure %s: %s\n", o->scenario.c_str(), r.error().c_str());
        return 1;
    }
    return 0;
}
