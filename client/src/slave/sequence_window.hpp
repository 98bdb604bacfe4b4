// The sequence ids of the latest SYNCs taken from the master followed. A
// SYNC whose id is among them is a copy (a repeat by the network, or by
// someone on the segment with the master's identity) and no second point
// of the master's time. SIZE SYNCs are 8 s at 8/s and 0.5 s at 128/s, far
// below the 65536 ids before they wrap at any rate a master sends.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace mivo_ptp::slave {

class SequenceWindow {
public:
    static constexpr std::size_t SIZE = 64;

    bool contains(std::uint16_t id) const {
        return std::find(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(count_), id) !=
               ids_.begin() + static_cast<std::ptrdiff_t>(count_);
    }
    void add(std::uint16_t id) {
        ids_[next_] = id;
        next_ = (next_ + 1) % SIZE;
        count_ = std::min(count_ + 1, SIZE);
    }
    void clear() { count_ = next_ = 0; }

private:
    std::array<std::uint16_t, SIZE> ids_{};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
};

}  // namespace mivo_ptp::slave
