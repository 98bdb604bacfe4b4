// The estimator's CPU per SYNC with a full window: a master at +50 ppm,
// SYNC and DELAY_REQ at the rates of each case, one-way delays of 25 us
// plus 2 us Gaussian noise and, where the case says so, queueing of a
// loaded link (60 % of the SYNCs and 20 % of the DELAY_REQs wait, up to
// 3 ms). The window is filled first (70 s), then the next 4000 SYNCs are
// timed with the thread's CPU clock. Prints, per case, the median of the
// rounds and their min-max, in us per SYNC (the exchanges' cost included,
// as in the clock). Only the estimator's public calls are used, so the
// same source measures an older estimator for a side-by-side run
// (docs/clock.md, "Cost").
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include <time.h>

#include "model/estimator.hpp"

namespace {

namespace est = mivo_ptp::clock_estimate;

constexpr int ROUNDS = 7;
constexpr std::uint64_t S = 1'000'000'000;
constexpr std::uint64_t WARM_NS = 70 * S;
constexpr int TIMED_SYNCS = 4000;

struct Case {
    const char* name;
    std::uint64_t sync_interval_ns;
    std::uint64_t delay_req_interval_ns;
    bool loaded;
};

const Case CASES[] = {
    {"SYNC 8/s, DELAY_REQ 1/s, idle", S / 8, S, false},
    {"SYNC 8/s, DELAY_REQ 8/s, loaded", S / 8, S / 8, true},
    {"SYNC 128/s, DELAY_REQ 8/s, loaded", S / 128, S / 8, true},
};

double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

mivo_ptp::PtpTimestamp master_at(std::uint64_t local) {
    std::uint64_t elapsed = local - S;
    std::uint64_t ns = elapsed + elapsed / 20'000;  // +50 ppm
    return {1'700'000'000 + ns / S, static_cast<std::uint32_t>(ns % S)};
}

class Feed {
public:
    Feed(const Case& c, std::uint64_t seed) : case_(c), engine_(seed) {}

    /// Feeds everything up to the next SYNC, then the SYNC; returns its time.
    void next_sync(est::ClockEstimator& e) {
        sync_at_ += case_.sync_interval_ns;
        while (request_at_ <= sync_at_) {
            std::uint64_t arrival = request_at_ + one_way(0.2);
            e.add_exchange(request_at_, master_at(arrival), 0);
            request_at_ += case_.delay_req_interval_ns;
        }
        e.add_sync(master_at(sync_at_), 0, sync_at_ + one_way(0.6));
    }
    std::uint64_t elapsed() const { return sync_at_ - S; }

private:
    std::uint64_t one_way(double load) {
        double d = 25'000 + std::normal_distribution<double>(0, 2'000)(engine_);
        if (case_.loaded && std::uniform_real_distribution<double>(0, 1)(engine_) < load) {
            d += std::min(std::exponential_distribution<double>(1 / 600'000.0)(engine_), 3e6);
        }
        return static_cast<std::uint64_t>(std::max(d, 0.0));
    }

    const Case& case_;
    std::mt19937_64 engine_;
    std::uint64_t sync_at_ = S;
    std::uint64_t request_at_ = S + S / 16;
};

double cost_per_sync_us(const Case& c, std::uint64_t seed) {
    est::ClockEstimator e;
    Feed feed(c, seed);
    while (feed.elapsed() < WARM_NS) {
        feed.next_sync(e);
    }
    double start = thread_cpu_ns();
    for (int i = 0; i < TIMED_SYNCS; ++i) {
        feed.next_sync(e);
    }
    return (thread_cpu_ns() - start) / TIMED_SYNCS / 1e3;
}

}  // namespace

int main() {
    std::printf("| case | us per SYNC, median (min-max) of %d rounds |\n|---|---|\n", ROUNDS);
    for (const Case& c : CASES) {
        std::vector<double> rounds;
        for (int r = 0; r < ROUNDS; ++r) {
            rounds.push_back(cost_per_sync_us(c, static_cast<std::uint64_t>(r + 1)));
        }
        std::ranges::sort(rounds);
        std::printf("| %s | %.2f (%.2f-%.2f) |\n", c.name, rounds[rounds.size() / 2], rounds.front(),
                    rounds.back());
        std::fflush(stdout);
    }
}
