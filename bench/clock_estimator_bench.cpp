// The estimator's filters side by side on simulated exchange series
// (client/src/model/tests/clock_simulation.hpp): a master at +50 ppm, SYNC 8/s,
// DELAY_REQ 1/s, on an idle link, a loaded one and a jittery one, three
// seeds each. Prints |error| p50/p99/max of the clock's readings (10 per
// second, from 20 s on), the share within their bound and the time to
// locked, as medians with the min-max over the seeds. "exchanges" is the
// previous estimator: a least-squares line through the completed
// exchanges' offsets (64 exchanges, outliers by their delay).
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "model/tests/clock_simulation.hpp"

namespace {

namespace sim = mivo_ptp::simulation;
using mivo_ptp::clock_estimate::Filter;

// One simulated network, run once for each filter and seed. The name is printed as the row's label
// and nothing ties it to the numbers beside it, so change both together.
struct LinkCase {
    const char* name;
    sim::Link link;
    sim::Queues queues = {};
    /// log2 s of the DELAY_REQs the master allows.
    std::int8_t delay_req = 0;
};

// Shared by the queue cases, so that those rows differ only in their queues and their DELAY_REQ
// rate.
constexpr sim::Link QUEUE_FLOOR{25'000, 2'000, 0, 0, 0, 0, 0};
constexpr std::uint64_t SWITCH_NS = 20 * sim::S;

// The last number is a power of two in seconds: -3 is 2^-3 = 0.125 s, hence 8/s, and 0 is 1/s.
// Keep the array's size equal to the rows: a missing row would still compile, but leave a null
// name for printf.
const std::array<LinkCase, 9> LINKS = {{
    {"idle", {25'000, 2'000, 1'000, 0.01, 10'000, 200'000, 0}},
    {"loaded", {25'000, 3'000, 3'000, 0.03, 20'000, 500'000, 0}},
    {"jitter 100 us", {1'000'000, 100'000, 0, 0, 0, 0, 0}},
    {"jitter 300 us, DELAY_REQ 8/s", {1'000'000, 300'000, 0, 0, 0, 0, 0}, {}, -3},
    {"queues 60 % down, 20 % up, DELAY_REQ 8/s", QUEUE_FLOOR, {{0.6}, {0.2}}, -3},
    {"queues 60 % down, 20 % up, DELAY_REQ 1/s", QUEUE_FLOOR, {{0.6}, {0.2}}, 0},
    {"queues 40 % both ways, DELAY_REQ 8/s", QUEUE_FLOOR, {{0.4}, {0.4}}, -3},
    {"queues 80 % <-> 20 % down, 10 % up, DELAY_REQ 8/s", QUEUE_FLOOR,
     {{.load = 0.8, .switch_every_ns = SWITCH_NS, .switched_load = 0.2}, {0.1}}, -3},
    {"queues 90 % down, 0 % up, DELAY_REQ 8/s", QUEUE_FLOOR, {{0.9}, {}}, -3},
}};

// Times are in nanoseconds and shares are fractions of 1; main scales them on printing.
struct Figures {
    double p50 = 0, p99 = 0, max = 0, mean = 0, within = 0, bound = 0, within_max = 0, locked = 0;
};

// One figure over the seeds. text() divides by scale, so 1e3 turns ns into us and 0.01 turns a
// share of 0.5 into 50 %. It needs at least one value, since it reads the front, middle and back.
struct Spread {
    std::vector<double> values;
    std::string text(double scale, const char* format) const {
        std::vector<double> v = values;
        std::ranges::sort(v);
        char buffer[96];
        // The format is repeated for median, min and max: "%.2f" becomes "%.2f (%.2f-%.2f)". It
        // must therefore take exactly one double, and a literal percent sign has to stay doubled.
        std::string f = std::string(format) + " (" + format + "-" + format + ")";
        std::snprintf(buffer, sizeof buffer, f.c_str(), v[v.size() / 2] / scale, v.front() / scale,
                      v.back() / scale);
        return buffer;
    }
};

// An empty filter selects the exchanges' line instead of the estimator's own readings.
Figures measure(const LinkCase& link, std::uint64_t seed, std::optional<Filter> filter) {
    sim::Scenario s;
    s.masters[0].frequency_ppm = 50;
    s.masters[0].log_delay_resp_interval = link.delay_req;
    s.link = link.link;
    s.queues = link.queues;
    s.duration_ns = 120 * sim::S;
    s.seed = seed;
    // The simulation needs some filter even for the exchanges' line, so that case runs with reject
    // and reads its errors through the flag below.
    s.options.model.filter = filter.value_or(Filter::reject);
    sim::Result r = sim::run(s);
    bool exchanges = !filter;
    Figures f;
    f.p50 = sim::abs_error_quantile(r, 0.5, 20 * sim::S, std::nullopt, exchanges);
    f.p99 = sim::abs_error_quantile(r, 0.99, 20 * sim::S, std::nullopt, exchanges);
    f.max = sim::abs_error_quantile(r, 1.0, 20 * sim::S, std::nullopt, exchanges);
    f.mean = exchanges ? 0 : sim::mean_error(r, 20 * sim::S);
    f.within = exchanges ? 0 : sim::share_within_bound(r, 0);
    f.bound = exchanges ? 0 : sim::bound_quantile(r, 0.5, 20 * sim::S);
    f.within_max = exchanges ? 0 : sim::share_within_max_error(r, 0);
    // -1 marks a seed that never locked; locked_text sorts these out before taking a median.
    f.locked = r.first_locked_ns ? static_cast<double>(*r.first_locked_ns) : -1;
    return f;
}

/// The times to locked, or how many seeds never locked.
std::string locked_text(const Spread& locked) {
    Spread reached;
    // Without the -1 entries, 12 s, never and 15 s give "15.0 (12.0-15.0), 1 never": with two
    // values left, the median is the upper one.
    std::ranges::copy_if(locked.values, std::back_inserter(reached.values), [](double v) { return v >= 0; });
    std::size_t never = locked.values.size() - reached.values.size();
    if (reached.values.empty()) {
        return "never";
    }
    std::string text = reached.text(1e9, "%.1f");
    return never == 0 ? text : text + ", " + std::to_string(never) + " never";
}

}  // namespace

int main() {
    const std::array<std::pair<const char*, std::optional<Filter>>, 5> filters = {{
        {"exchanges", std::nullopt},
        {"all", Filter::all},
        {"reject", Filter::reject},
        {"lowest_half", Filter::lowest_half},
        {"select", Filter::select},
    }};
    std::printf("| link | estimator | p50 us | p99 us | max us | mean us | within bound | bound p50 us "
                "| within max error | locked s |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const LinkCase& link : LINKS) {
        for (const auto& [name, filter] : filters) {
            Spread p50, p99, max, mean, within, bound, within_max, locked;
            // The same seeds serve every filter, so the rows of a link are comparable.
            for (std::uint64_t seed : {1, 2, 3}) {
                Figures f = measure(link, seed, filter);
                p50.values.push_back(f.p50);
                p99.values.push_back(f.p99);
                max.values.push_back(f.max);
                mean.values.push_back(f.mean);
                within.values.push_back(f.within);
                bound.values.push_back(f.bound);
                within_max.values.push_back(f.within_max);
                locked.values.push_back(f.locked);
            }
            // The strings behind c_str() are temporaries that live until this whole call ends, so
            // keep them inside it. Columns that the exchanges' line has no figure for print "-"
            // rather than the zeros measure() leaves there.
            std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", link.name, name,
                        p50.text(1e3, "%.2f").c_str(), p99.text(1e3, "%.2f").c_str(),
                        max.text(1e3, "%.1f").c_str(), filter ? mean.text(1e3, "%+.2f").c_str() : "-",
                        filter ? within.text(0.01, "%.1f%%").c_str() : "-",
                        filter ? bound.text(1e3, "%.1f").c_str() : "-",
                        filter ? within_max.text(0.01, "%.1f%%").c_str() : "-",
                        !filter ? "-" : locked_text(locked).c_str());
        }
    }
}
