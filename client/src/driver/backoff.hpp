// The waits between restarts of a helper that keeps failing: the base
// delay, doubled after every failure up to a ceiling, and back at the base
// once a helper has run long enough to count as healthy again. Pure
// arithmetic on nanoseconds so that tests can run it with any base.
#pragma once

#include <algorithm>
#include <cstdint>

namespace mivo_ptp::detail {

class Backoff {
public:
    Backoff(std::uint64_t base_ns, std::uint64_t max_ns) noexcept
        : base_ns_(base_ns), max_ns_(std::max(base_ns, max_ns)), next_ns_(base_ns) {}

    /// The wait before the next restart; every call doubles the one after.
    std::uint64_t next_delay() noexcept {
        std::uint64_t delay = next_ns_;
        next_ns_ = next_ns_ > max_ns_ / 2 ? max_ns_ : next_ns_ * 2;
        return delay;
    }

    /// A helper ran long enough: the next failure waits the base again.
    void reset() noexcept { next_ns_ = base_ns_; }

    std::uint64_t peek() const noexcept { return next_ns_; }

private:
    std::uint64_t base_ns_;
    std::uint64_t max_ns_;
    std::uint64_t next_ns_;
};

}  // namespace mivo_ptp::detail
