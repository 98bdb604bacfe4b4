// A deterministic simulation of PTP masters on a link and of the helper in
// front of a SlaveClock: SYNC (one- or two-step), ANNOUNCE and DELAY_RESP
// from masters whose clocks run at a chosen frequency offset and may step,
// one-way delays with Gaussian stamp noise, exponential queueing and rare
// long spikes, queues of loaded links (a floor plus bursts of cross traffic,
// loaded differently each way, the load switching over time), forged SYNC
// streams under a master's identity, SEND_TIME_ACKs for the slave's
// DELAY_REQs, helper outages.
// The application reads the clock at a fixed rate and each reading is
// compared with the followed master's true time. The tests use it for
// tables of scenarios; bench/clock_estimator_bench.cpp for the comparison
// of the estimator's filters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "mivo_ptp/clock_events.hpp"
#include "mivo_ptp/clock_types.hpp"
#include "mivo_ptp/ptp.hpp"
#include "model/slave_clock.hpp"

namespace mivo_ptp::simulation {

inline constexpr std::uint64_t MS = 1'000'000;
inline constexpr std::uint64_t S = 1'000'000'000;

struct Link {
    double base_delay_ns = 20'000;
    /// Gaussian noise of each one-way delay (both stamps together).
    double stamp_sigma_ns = 300;
    /// Mean of the exponential queueing of each message.
    double queue_mean_ns = 0;
    /// A message is held this long (uniform in [min, max]) with this probability.
    double spike_probability = 0;
    double spike_min_ns = 0;
    double spike_max_ns = 0;
    /// Added to master->slave, taken from slave->master: an offset no slave sees.
    double asymmetry_ns = 0;
    /// Both directions' delay wanders together by up to this much, a sine
    /// of wander_period_ns (a host whose latency drifts with its load).
    double wander_ns = 0;
    std::uint64_t wander_period_ns = 60 * S;
};

/// A queue in front of a rate-limited link, one per direction: cross
/// traffic arrives in bursts (exponential gaps and sizes) and drains at the
/// link's rate; a message waits for what is queued when it comes, so the
/// delay never goes below the link's floor, the packets that find the queue
/// empty (about 1 - load of them) sit on it, and the waits of messages close
/// together follow each other.
struct Queue {
    /// The share of the link's time the cross traffic takes, 0..1.
    double load = 0;
    /// Mean work of one burst, ns of the link's time (10 frames of 1500
    /// bytes at 100 Mbit/s).
    double burst_mean_ns = 1'200'000;
    /// The queue's length in time (a token bucket's limit); work beyond it
    /// is dropped.
    double limit_ns = 3'000'000;
    /// Every switch_every_ns (when not 0) the load changes to switched_load
    /// and back.
    std::uint64_t switch_every_ns = 0;
    double switched_load = 0;
};

struct Queues {
    Queue to_slave;
    Queue to_master;
};

/// SYNC + FOLLOW_UP pairs under a master's identity that carry its time
/// moved by offset_ns, sent by someone else on the segment, from start_ns
/// after the start.
struct Forgery {
    std::size_t master = 0;
    std::uint64_t start_ns = 0;
    std::size_t count = 3;
    std::uint64_t interval_ns = 20'000'000;
    std::int64_t offset_ns = 1'000'000'000;
};

struct Master {
    std::uint64_t identity = 0x001122fffe334455;
    std::uint8_t priority1 = 128;
    double frequency_ppm = 0;
    PtpTimestamp start{1'700'000'000, 0};
    bool two_step = false;
    bool ptp_timescale = true;
    std::int8_t log_delay_resp_interval = 0;
    std::uint64_t sync_interval_ns = 125 * MS;
    /// A power of two of seconds, as the ANNOUNCE's logMessageInterval says.
    std::uint64_t announce_interval_ns = S;
    /// Sends while start + on_ns <= local < start + off_ns.
    std::uint64_t on_ns = 0;
    std::uint64_t off_ns = UINT64_MAX;
    /// The master's time jumps by step_ns at local start + step_at_ns.
    std::optional<std::uint64_t> step_at_ns;
    std::int64_t step_ns = 0;
    /// From start + forged_from_ns on, someone answers the DELAY_REQs in
    /// the master's place, with its identity: receiveTimestamps off by
    /// t4_error_ns, or all forged_t4.
    std::uint64_t forged_from_ns = UINT64_MAX;
    std::int64_t t4_error_ns = 0;
    std::optional<PtpTimestamp> forged_t4;
};

struct Scenario {
    std::vector<Master> masters{Master{}};
    Link link;
    /// Queueing of loaded links on top of the link's own delays.
    Queues queues;
    std::vector<Forgery> forgeries;
    std::uint64_t local_start_ns = 1'000 * S;
    std::uint64_t duration_ns = 30 * S;
    std::uint64_t read_interval_ns = 100 * MS;
    std::uint64_t seed = 1;
    SlaveOptions options;
    /// Helper outages, [from, to) after the start.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> helper_down;
};

struct Read {
    /// Since the start.
    std::uint64_t elapsed_ns = 0;
    ClockState state = ClockState::listening;
    std::uint64_t bound_ns = 0;
    /// Reading minus the followed master's true time; nullopt while unbounded.
    std::optional<double> error_ns;
    /// The clock's expected and maximum error there (ClockReading).
    std::uint64_t expected_error_ns = 0;
    std::uint64_t max_error_ns = 0;
    /// The same for the previous estimator (a least-squares line through the
    /// completed exchanges' offsets), when it has a line.
    std::optional<double> exchange_fit_error_ns;
};

struct Result {
    std::vector<Read> reads;
    std::vector<ClockEvent> events;
    std::optional<std::uint64_t> first_locked_ns;
    double final_frequency_ppb = 0;
    /// The clock's snapshot at the end.
    ClockSnapshot final_snapshot;
};

Result run(const Scenario& scenario);

/// The p-quantile (0..1) of |error| over reads from `from_ns` on (in
/// `state` if given); 0 when there are none.
double abs_error_quantile(const Result& result, double p, std::uint64_t from_ns,
                          std::optional<ClockState> state = std::nullopt, bool exchange_fit = false);
/// Share of bounded reads from `from_ns` on whose |error| is within their bound.
double share_within_bound(const Result& result, std::uint64_t from_ns);
/// The same against the maximum error.
double share_within_max_error(const Result& result, std::uint64_t from_ns);
/// The p-quantile of the bound over bounded reads from `from_ns` on.
double bound_quantile(const Result& result, double p, std::uint64_t from_ns);
/// Mean error over bounded reads from `from_ns` on: what is left of a bias.
double mean_error(const Result& result, std::uint64_t from_ns);

}  // namespace mivo_ptp::simulation
