// When the cross traffic sends, and how much: bursts of back-to-back
// datagrams whose starts form a Poisson process (exponential gaps), each
// burst a geometric number of datagrams drawn from a frame-size mix. The mean
// gap is set so that the offered load, in frame bytes against the link's
// rate, is the load in force; with two loads the load switches between them
// every so many seconds. Pure and seeded, so that its statistics have a test
// and two runs with one seed send alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace mivo_cross_traffic {

/// What a frame adds to its UDP payload on the wire as a rate limiter on a
/// veth counts it: Ethernet header, IPv4 header, UDP header.
inline constexpr int FRAME_OVERHEAD = 14 + 20 + 8;

struct FrameShare {
    int frame_bytes;
    double share;  // of the datagrams
};

/// Small (acknowledgement-sized), medium and full frames; by bytes the full
/// ones dominate, as bulk transfers do. Mean 891.2 bytes.
inline constexpr std::array<FrameShare, 3> FRAME_MIX{{{64, 0.3}, {576, 0.2}, {1514, 0.5}}};

double mean_frame_bytes();

struct ScheduleParameters {
    double link_bits_per_s = 100e6;
    double load = 0.5;                     // share of the link rate, 0 to 1
    std::optional<double> alternate_load;  // the second load, with switch_every_ns
    std::int64_t switch_every_ns = 0;
    double burst_mean = 8;  // datagrams per burst, at least 1
    std::uint64_t seed = 1;
};

struct Burst {
    std::int64_t at_ns;            // since the schedule's start
    std::vector<int> frame_bytes;  // back to back, in this order
};

class Schedule {
public:
    explicit Schedule(const ScheduleParameters& p);

    /// The next burst, in time order; nullopt when no more come (load 0
    /// throughout).
    std::optional<Burst> next();

    /// The load in force at `t_ns` since the start.
    double load_at(std::int64_t t_ns) const;

private:
    std::int64_t phase_end(std::int64_t t_ns) const;

    ScheduleParameters p_;
    double mean_burst_bits_;
    std::int64_t now_ns_ = 0;
    std::mt19937_64 rng_;
    std::exponential_distribution<double> gap_{1.0};
    std::geometric_distribution<int> extra_;  // datagrams after the first
    std::discrete_distribution<int> size_;
};

}  // namespace mivo_cross_traffic
