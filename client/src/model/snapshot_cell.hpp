// Where the slave's single writer publishes the clock snapshot and any
// number of reader threads take it: a sequence lock. The writer makes the
// counter odd, stores the snapshot, and makes it even again; a reader copies
// the snapshot between two reads of the counter and retries if they differ
// or are odd. The snapshot is held as relaxed atomic words, so the copy is no
// data race even while the writer overwrites it. Readers never block the
// writer, take no lock, allocate nothing and make no system call; a reader
// retries only while a publication (a few dozen stores) is in progress.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "mivo_ptp/clock_types.hpp"

namespace mivo_ptp {

class SnapshotCell {
public:
    SnapshotCell() noexcept;
    /// One writer at a time (the caller makes sure of it).
    void publish(const ClockSnapshot& snapshot) noexcept;
    ClockSnapshot read() const noexcept;

private:
    static constexpr std::size_t WORDS =
        (sizeof(ClockSnapshot) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);

    std::atomic<std::uint64_t> sequence_{0};
    std::array<std::atomic<std::uint64_t>, WORDS> words_;
};

}  // namespace mivo_ptp
