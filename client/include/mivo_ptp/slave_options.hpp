// The slave's options, as an application sets them through ClockOptions:
// the domain, the delay mechanism and request rates, and the clock model's
// bound, lock criteria and fitting window (see the library clock's
// documentation, docs/clock.md, for what each one does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mivo_ptp {

/// How the path delay to the master is measured. e2e: DELAY_REQ and
/// DELAY_RESP by multicast; hybrid: the same exchange by unicast with the
/// master followed (multicast again when it does not answer); p2p: the peer
/// delay to the neighbour towards the master.
enum class DelayMechanism : std::uint8_t { e2e, hybrid, p2p };

/// "e2e", "hybrid", "p2p".
std::string_view delay_mechanism_name(DelayMechanism mechanism);

namespace clock_estimate {
/// Which SYNCs and delays the estimator fits: `select` (the default) takes
/// each direction's packets near its delay floor where the delays have one
/// and the `reject` average where they do not (docs/clock.md, "Estimate").
enum class Filter : std::uint8_t { all, reject, lowest_half, select };
}  // namespace clock_estimate

struct ClockModelOptions {
    /// Path asymmetry and stamp bias the slave cannot observe, ns.
    double allowance_ns = 5'000;
    /// The statistical terms of the bound in standard errors.
    double confidence_sigmas = 3.0;
    /// A drift of the frequency itself, for the bound's holdover growth.
    double wander_ppb_per_s = 5.0;
    /// Lock criteria (the slave clock's, docs/clock.md): points (or, at low
    /// SYNC rates, a span of them) and exchanges at least, and the
    /// estimate's own uncertainty at most, of the offset (the bound's
    /// statistical term, k applied, without the selection's band and the
    /// allowance, which are the path's) and of the frequency (one standard
    /// error).
    std::size_t lock_min_samples = 32;
    std::uint64_t lock_min_span_ns = 8'000'000'000;
    std::size_t lock_min_span_samples = 8;
    std::size_t lock_min_exchanges = 3;
    double lock_max_offset_error_ns = 30'000;
    double lock_max_frequency_error_ppb = 1'000;
    /// SYNC offsets the estimator fits at most, and the longest span of them.
    std::size_t window_samples = 512;
    std::uint64_t window_ns = 64'000'000'000;
    /// Consecutive SYNCs beyond the bound, on one side, that make a step,
    /// and the least time from the first of them to the last: a burst of
    /// queueing at 128 SYNCs a second, or a few forged SYNCs between two
    /// real ones, are not a step.
    std::size_t step_confirmations = 3;
    std::uint64_t step_min_span_ns = 500'000'000;
    /// Which SYNCs and delays the estimator fits.
    clock_estimate::Filter filter = clock_estimate::Filter::select;
};

struct SlaveOptions {
    std::uint8_t domain = 0;
    /// A fixed DELAY_REQ rate (log2 s); else follow the DELAY_RESP's.
    std::optional<std::int8_t> delay_req_log_interval;
    /// ANNOUNCE intervals without one before a master is dropped.
    int announce_receipt_timeout = 3;
    /// The profile's logAnnounceInterval (log2 s): the interval of a master
    /// whose ANNOUNCEs name none (logMessageInterval 0x7F, as hybrid
    /// masters send), for its receipt timeout.
    std::int8_t log_announce_interval = 1;
    /// The profile's logMinDelayReqInterval (log2 s): the DELAY_REQ rate
    /// while neither `delay_req_log_interval` nor the master's DELAY_RESPs
    /// give one (before the first answer; unicast answers name none).
    std::int8_t default_delay_req_log_interval = 0;
    DelayMechanism delay_mechanism = DelayMechanism::e2e;
    /// p2p: PDELAY_REQs every 2^this s (logMinPdelayReqInterval).
    std::int8_t pdelay_req_log_interval = 0;
    ClockModelOptions model;
};

}  // namespace mivo_ptp
