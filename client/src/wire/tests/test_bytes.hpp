// Byte helpers for the client tests: hexadecimal literals and a seeded
// splitter that cuts a stream into the uneven pieces a pipe may deliver.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mivo_ptp/decode_error.hpp"

namespace mivo_ptp::testing {

/// "00 0D 04" or "000d04" to bytes; blanks are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits.push_back(c);
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text.push_back(DIGITS[b >> 4]);
        text.push_back(DIGITS[b & 0x0F]);
    }
    return text;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (std::span<const std::uint8_t> part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t first = 0) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

/// Pieces of 1 to `max_piece` bytes that together are `bytes`, cut by `seed`.
inline std::vector<std::span<const std::uint8_t>> random_pieces(std::span<const std::uint8_t> bytes,
                                                                unsigned seed,
                                                                std::size_t max_piece = 17) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> length(1, max_piece);
    std::vector<std::span<const std::uint8_t>> pieces;
    while (!bytes.empty()) {
        std::size_t n = std::min(length(random), bytes.size());
        pieces.push_back(bytes.first(n));
        bytes = bytes.subspan(n);
    }
    return pieces;
}

/// Every byte on its own.
inline std::vector<std::span<const std::uint8_t>> single_bytes(std::span<const std::uint8_t> bytes) {
    return random_pieces(bytes, 0, 1);
}

using Pieces = std::vector<std::span<const std::uint8_t>>;

/// The ways the decoder tests cut one stream: whole, byte by byte, and in
/// five random cuttings, each with its name for SCOPED_TRACE.
inline std::vector<std::pair<std::string, Pieces>> feeds_of(std::span<const std::uint8_t> bytes) {
    std::vector<std::pair<std::string, Pieces>> feeds = {
        {"whole", {bytes}},
        {"byte by byte", single_bytes(bytes)},
    };
    for (unsigned seed = 1; seed <= 5; ++seed) {
        feeds.emplace_back("random pieces " + std::to_string(seed), random_pieces(bytes, seed));
    }
    return feeds;
}

// Feeds the pieces one at a time to a fresh decoder (FrameDecoder or
// RecordDecoder), takes every unit that becomes complete, and checks that
// the stream does not end inside one.
template <typename Decoder, typename Unit>
std::expected<std::vector<Unit>, DecodeError> decode_pieces(const Pieces& pieces) {
    Decoder decoder;
    std::vector<Unit> units;
    for (std::span<const std::uint8_t> piece : pieces) {
        decoder.feed(piece);
        for (;;) {
            std::expected<std::optional<Unit>, DecodeError> next = decoder.next();
            if (!next) return std::unexpected(next.error());
            if (!next->has_value()) break;
            units.push_back(std::move(**next));
        }
    }
    if (std::expected<void, DecodeError> done = decoder.finish(); !done) {
        return std::unexpected(done.error());
    }
    return units;
}

}  // namespace mivo_ptp::testing
