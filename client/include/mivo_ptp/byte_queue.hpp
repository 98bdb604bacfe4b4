// A growable FIFO of bytes that remembers how many bytes have passed through
// it, so that a decoder can name the stream position of what it is looking at.
// Reads of a pipe arrive in arbitrary pieces; the decoders append each piece
// here and take whole units from the front once they are complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mivo_ptp {

class ByteQueue {
public:
    void append(std::span<const std::uint8_t> bytes);

    /// Number of bytes queued and not yet consumed.
    std::size_t size() const noexcept { return data_.size() - head_; }

    /// The first `count` queued bytes; `count` must not exceed size().
    std::span<const std::uint8_t> front(std::size_t count) const noexcept;

    /// Drops the first `count` queued bytes; `count` must not exceed size().
    void consume(std::size_t count) noexcept;

    /// Stream position of the first queued byte (bytes consumed so far).
    std::uint64_t offset() const noexcept { return consumed_; }

private:
    std::vector<std::uint8_t> data_;
    std::size_t head_ = 0;
    std::uint64_t consumed_ = 0;
};

}  // namespace mivo_ptp
