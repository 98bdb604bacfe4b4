// The queue of sends awaiting their acknowledgement.
#include "send_queue.hpp"

#include "panic.hpp"

namespace mivo_ptp_helper {

void SendQueue::push(const PendingSend& send) {
    if (full()) {
        fatal("send queue full");
    }
    // The tail slot is computed, not stored: with head_ 60 and size_ 10 it is 70 % 64 = 6.
    entries_[(head_ + size_) % CAPACITY] = send;
    ++size_;
}

void SendQueue::pop() {
    if (empty()) {
        fatal("send queue empty");
    }
    head_ = (head_ + 1) % CAPACITY;
    --size_;
}

PendingSend* SendQueue::awaiting(std::size_t position, std::uint32_t key) {
    for (std::size_t i = 0; i < size_; ++i) {
        PendingSend& p = (*this)[i];
        // An entry no longer awaiting is passed over even when its position and key match.
        if (p.awaiting && p.position == position && p.key == key) {
            return &p;
        }
    }
    return nullptr;
}

// Deadlines are not compared: the first awaiting entry from the oldest decides, so the result is
// the earliest only while deadlines never decrease in send order.
std::optional<std::uint64_t> SendQueue::next_deadline() const {
    for (std::size_t i = 0; i < size_; ++i) {
        if ((*this)[i].awaiting) {
            return (*this)[i].deadline;
        }
    }
    return std::nullopt;
}

}  // namespace mivo_ptp_helper
