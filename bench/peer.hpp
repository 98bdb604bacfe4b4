// The peer namespace's side of a run: the load generator, started there
// through `ip netns exec`, and a receiver of the relay's sent messages, a
// thread that moves itself into the peer namespace before it opens its socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "mivo_ptp/process.hpp"

namespace mivo_bench {

struct PeerSide {
    std::string netns;      // name under /run/netns
    std::string interface;  // the peer's end of the veth
    std::string loadgen;    // ptp-bench-loadgen, with any wrapper words before it (taskset -c 3 ...)
};

struct LoadgenResult {
    std::uint64_t sent = 0;
    std::uint64_t elapsed_ns = 0;
};

// A generator run: `rate` 0 floods; ends after `count` messages or `duration_ms`.
// A storm run sends DELAY_REQ and foreign DELAY_RESP pairs instead of SYNC.
class Loadgen {
public:
    static std::expected<Loadgen, std::string> start(const PeerSide& peer, std::uint64_t rate,
                                                     std::uint64_t count, std::uint64_t duration_ms,
                                                     bool storm = false);
    // Nothing while it still runs; its result or failure once it has ended.
    std::optional<std::expected<LoadgenResult, std::string>> poll_end();
    // Waits for its end, at most `timeout_ms`.
    std::expected<LoadgenResult, std::string> wait(std::int64_t timeout_ms);

private:
    explicit Loadgen(mivo_ptp::HelperProcess p) : process_(std::move(p)) {}
    std::expected<LoadgenResult, std::string> result();

    mivo_ptp::HelperProcess process_;
    std::string output_;
};

// Arrival times (CLOCK_MONOTONIC ns, read right after recvfrom) of the
// datagrams that reach the peer on port 319, by PTP sequence id.
class PeerReceiver {
public:
    explicit PeerReceiver(PeerSide peer);
    ~PeerReceiver();
    PeerReceiver(const PeerReceiver&) = delete;
    PeerReceiver& operator=(const PeerReceiver&) = delete;

    // Blocks until the socket is open and joined; an error text if it failed.
    std::expected<void, std::string> ready();
    // Stops the thread; the arrivals are final afterwards.
    void stop();
    // 0 where no datagram with that sequence id arrived.
    const std::vector<std::uint64_t>& arrivals() const { return arrivals_; }
    std::uint64_t received() const { return received_; }

private:
    void run();

    PeerSide peer_;
    std::vector<std::uint64_t> arrivals_ = std::vector<std::uint64_t>(65536, 0);
    std::uint64_t received_ = 0;
    std::atomic<int> state_{0};  // 0 starting, 1 ready, -1 failed
    std::string error_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace mivo_bench
