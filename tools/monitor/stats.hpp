// The numbers of the closing summary: how many messages of each PTP type were
// relayed, and the spread of the path delays measured.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace mivo_ptp_monitor::stats {

struct DelayStats {
    std::size_t count = 0;
    double min = 0;
    /// The middle sample, or the mean of the two middle ones.
    double median = 0;
    /// Nearest rank: the smallest sample with at least 99 % of all samples at
    /// or below it.
    double p99 = 0;
    double max = 0;
    /// Sample standard deviation (divisor n − 1); none for a single sample,
    /// which has no spread.
    std::optional<double> stddev;
    friend bool operator==(const DelayStats&, const DelayStats&) = default;
};

/// nullopt when there are no samples.
std::optional<DelayStats> summarize(std::span<const double> samples);

/// Relayed messages by PTP messageType (0 to 15) and acknowledged sends.
struct MessageCounts {
    std::array<std::uint64_t, 16> by_type{};
    std::uint64_t send_time_acks = 0;

    void count_message(std::uint8_t message_type) { ++by_type[message_type & 0x0F]; }
    std::uint64_t total_messages() const;
};

}  // namespace mivo_ptp_monitor::stats
