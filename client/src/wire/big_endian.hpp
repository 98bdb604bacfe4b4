// Big-endian loads and appends shared by the decoders, encoders and the PTP
// builder. Loads do not check bounds: each caller has established that the
// bytes are there before it reads a field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mivo_ptp::detail {

template <typename T>
T load_be(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>((value << 8) | bytes[at + i]);
    }
    return value;
}

inline std::uint16_t load_u16(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    return load_be<std::uint16_t>(bytes, at);
}
inline std::uint32_t load_u32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    return load_be<std::uint32_t>(bytes, at);
}
inline std::uint64_t load_u64(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    return load_be<std::uint64_t>(bytes, at);
}

/// Appends the low `width` bytes of `value`, most significant first.
inline void append_be(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i > 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
    }
}

inline void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace mivo_ptp::detail
