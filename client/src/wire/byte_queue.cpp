// Consumed bytes stay in the vector until they are at least half of it, so
// that taking many small frames from a large read does not move the rest of
// the data after every frame.
#include "mivo_ptp/byte_queue.hpp"

#include <iterator>

namespace mivo_ptp {

void ByteQueue::append(std::span<const std::uint8_t> bytes) {
    if (head_ > 0 && head_ >= data_.size() / 2) {
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    data_.insert(data_.end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> ByteQueue::front(std::size_t count) const noexcept {
    return std::span<const std::uint8_t>(data_).subspan(head_, count);
}

void ByteQueue::consume(std::size_t count) noexcept {
    head_ += count;
    consumed_ += count;
    if (head_ == data_.size()) {
        data_.clear();
        head_ = 0;
    }
}

}  // namespace mivo_ptp
