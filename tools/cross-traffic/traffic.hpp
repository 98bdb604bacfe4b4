// The two ends of the cross traffic: a sender that keeps a schedule's times
// on CLOCK_MONOTONIC (absolute sleeps; a late burst goes at once, so the mean
// load holds), and a sink that reads and counts. Both end at their deadline
// or when `stop` becomes non-zero.
#pragma once

#include <csignal>
#include <cstdint>
#include <expected>
#include <string>

#include "options.hpp"

namespace mivo_cross_traffic {

struct Counts {
    std::uint64_t bursts = 0;
    std::uint64_t datagrams = 0;
    std::uint64_t frame_bytes = 0;  // payload + FRAME_OVERHEAD each
    std::uint64_t late_bursts = 0;  // sent more than 1 ms after their time
    std::uint64_t refused = 0;      // datagrams the kernel did not take
    double seconds = 0;
};

std::expected<Counts, std::string> run_sender(const Options& o, volatile std::sig_atomic_t& stop);
std::expected<Counts, std::string> run_sink(const Options& o, volatile std::sig_atomic_t& stop);

/// One JSON line: the role, the counts and the mean rate in Mbit/s.
std::string counts_json(Mode mode, const Counts& c);

}  // namespace mivo_cross_traffic
