// The sequence lock's orderings: the writer's first increment must be seen
// before any of its word stores (release fence after it), and a reader's
// word loads must be done before its second counter read (acquire fence
// before it); the counter's final store releases the words to readers that
// acquire it.
#include "model/snapshot_cell.hpp"

#include <cstring>

namespace mivo_ptp {

SnapshotCell::SnapshotCell() noexcept {
    for (std::atomic<std::uint64_t>& word : words_) {
        word.store(0, std::memory_order_relaxed);
    }
    publish(ClockSnapshot{});
}

void SnapshotCell::publish(const ClockSnapshot& snapshot) noexcept {
    std::array<std::uint64_t, WORDS> words{};
    std::memcpy(words.data(), &snapshot, sizeof snapshot);
    std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < WORDS; ++i) {
        words_[i].store(words[i], std::memory_order_relaxed);
    }
    sequence_.store(sequence + 2, std::memory_order_release);
}

ClockSnapshot SnapshotCell::read() const noexcept {
    std::array<std::uint64_t, WORDS> words{};
    for (;;) {
        std::uint64_t before = sequence_.load(std::memory_order_acquire);
        if (before % 2 == 1) {
            continue;
        }
        for (std::size_t i = 0; i < WORDS; ++i) {
            words[i] = words_[i].load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before) {
            break;
        }
    }
    ClockSnapshot snapshot;
    std::memcpy(static_cast<void*>(&snapshot), words.data(), sizeof snapshot);
    return snapshot;
}

}  // namespace mivo_ptp
