// UTF-8 validation for texts that come from the operating system (interface
// names, command-line arguments), and a safe rendering of invalid ones.
#pragma once

#include <cstdint>
#include <string_view>

#include "format.hpp"

namespace mivo_ptp_helper::utf8 {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 if invalid.
constexpr std::size_t sequence_length(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    std::uint8_t c = b(0);
    if (c < 0x80) {
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        return cont(1) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) {
            return 0;
        }
        std::uint8_t c1 = b(1);
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) {
            return 0;  // overlong, or a surrogate
        }
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) {
            return 0;
        }
        std::uint8_t c1 = b(1);
        if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) {
            return 0;  // overlong, or above U+10FFFF
        }
        return 4;
    }
    return 0;
}

constexpr bool is_valid(std::string_view s) {
    while (!s.empty()) {
        std::size_t n = sequence_length(s);
        if (n == 0) {
            return false;
        }
        s.remove_prefix(n);
    }
    return true;
}

// Renders text with every byte that is not part of valid UTF-8 as \xNN.
struct Escaped {
    std::string_view text;
};

}  // namespace mivo_ptp_helper::utf8

template <>
struct fmt::formatter<mivo_ptp_helper::utf8::Escaped> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <typename Ctx>
    auto format(const mivo_ptp_helper::utf8::Escaped& e, Ctx& ctx) const {
        auto out = ctx.out();
        std::string_view s = e.text;
        while (!s.empty()) {
            std::size_t n = mivo_ptp_helper::utf8::sequence_length(s);
            if (n == 0) {
                out = fmt::format_to(out, "\\x{:02x}", static_cast<std::uint8_t>(s[0]));
                n = 1;
            } else {
                out = std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n), out);
            }
            s.remove_prefix(n);
        }
        return out;
    }
};
