// The sends of kernel-stamp mode whose SEND_TIME_ACK has not left yet, in
// send order. A send on a stamped event socket waits here for its transmit
// stamp, or for its deadline; every send behind it waits too, so that the
// acknowledgements leave in the order of the sends. Meanwhile the relay loop
// goes on relaying datagrams and sending what the main process hands over,
// until the queue is full: then standard input waits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "stamps.hpp"

namespace mivo_ptp_helper {

struct PendingSend {
    // The acknowledgement; its send time is the reading before `sendto`
    // until the stamp has been judged.
    SendAck ack;
    std::size_t position = 0;   // of the interface
    std::uint32_t key = 0;      // the kernel's count of the send (OPT_ID)
    bool awaiting = false;      // its stamp has not been judged yet
    std::uint64_t deadline = 0; // when an awaited stamp is given up
    std::uint64_t real = 0;     // the stamp, once read from the error queue
    std::uint64_t read_at = 0;  // a reading taken after the stamp was read
};

class SendQueue {
public:
    // Sends in flight at most: at a stamp's full wait of 10 ms, 6 400 sends
    // a second, far above what PTP sends.
    static constexpr std::size_t CAPACITY = 64;

    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == CAPACITY; }
    std::size_t size() const { return size_; }
    // Entry i, counted from the oldest.
    PendingSend& operator[](std::size_t i) { return entries_[(head_ + i) % CAPACITY]; }
    const PendingSend& operator[](std::size_t i) const { return entries_[(head_ + i) % CAPACITY]; }

    // Appends at the end; a full queue is a fatal internal error (standard
    // input is not read while it is full).
    void push(const PendingSend& send);
    // Removes the oldest entry.
    void pop();

    // The entry that awaits the stamp with `key` on interface `position`.
    PendingSend* awaiting(std::size_t position, std::uint32_t key);
    // The deadline of the oldest entry that still awaits its stamp.
    std::optional<std::uint64_t> next_deadline() const;

private:
    std::array<PendingSend, CAPACITY> entries_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace mivo_ptp_helper
