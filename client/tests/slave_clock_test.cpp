/*
 * Runs the clock simulation for each pairing of two master frequency offsets with two link sigmas
 * and prints one line of error figures per run, to be read and not judged as pass or fail.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "clock_simulation.hpp"
#include "mivo_ptp/slave_clock.hpp"

namespace mivo_ptp::simulation {
namespace {

TEST(SlaveClockSim, Explore) {
    for (double ppm : {0.0, 50.0}) for (double sigma : {10'000.0, 100'000.0}) {
        Scenario setup;
        setup.masters[0].frequency_ppm = ppm;
        setup.link = {1'000'000, sigma, 0, 0, 0, 0, 0};
        setup.duration_ns = 120 * S;
        Result r = run(setup);
        double sum = 0; int n = 0;
        // The mean leaves out the first 20 s, as the quantiles do, and reads without an error
        // value.
        for (auto& rd : r.reads) if (rd.elapsed_ns > 20 * S && rd.error_ns) { sum += *rd.error_ns; ++n; }
        std::printf("ppm %.0f sigma %.0f mean %.0f p50 %.0f p99 %.0f exch p50 %.0f\n", ppm, sigma, sum / n,
                    abs_error_quantile(r, 0.5, 20 * S), abs_error_quantile(r, 0.99, 20 * S),
                    abs_error_quantile(r, 0.5, 20 * S, {}, true));
    }
}

}  // namespace
}  // namespace mivo_ptp::simulation
