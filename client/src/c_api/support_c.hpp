// What the C functions of mivo_ptp.h share: texts copied into the caller's
// buffers the way snprintf does it, and the push decoder that keeps the last
// item alive for the pointers handed out into it. Nothing may throw through
// the C boundary, so every entry catches here or in its own body.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "mivo_ptp/clock_types.hpp"
#include "mivo_ptp/decode_error.hpp"
#include "mivo_ptp_clock.h"

namespace mivo_ptp::c_api {

/// A direction's quality of the path, as the clock's and the time page's
/// readings carry it.
inline mivo_ptp_path_quality c_path_quality(const PathQuality& in) noexcept {
    return {in.floor_found ? 1 : 0, in.floor_ns, in.queueing_p50_ns, in.queueing_p99_ns, in.share_used};
}

/// A NULL where a handle or buffer must be: errno EINVAL and `result`.
template <typename T>
T invalid(T result) noexcept {
    errno = EINVAL;
    return result;
}

/// A span of `size` bytes at `bytes`, which may be NULL only when empty.
inline bool valid_bytes(const void* bytes, std::size_t size) noexcept {
    return bytes != nullptr || size == 0;
}

/// Copies as much of `text` as fits with a NUL into `out` (NULL or size 0:
/// nothing); returns the whole text's length.
inline std::size_t copy_text(std::string_view text, char* out, std::size_t size) noexcept {
    if (out != nullptr && size > 0) {
        std::size_t n = std::min(text.size(), size - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return text.size();
}

/// One of the stream decoders behind a C handle: items are taken one at a
/// time and stay in `current()` until the next call; the first error, the
/// one finish() reports included, is kept for good.
template <typename Decoder, typename Item>
class PushDecoder {
public:
    int feed(const std::uint8_t* bytes, std::size_t size) noexcept {
        try {
            decoder_.feed(std::span<const std::uint8_t>(bytes, size));
            return 0;
        } catch (...) {
            return -1;
        }
    }

    int next() noexcept {
        if (error_) {
            return -1;
        }
        try {
            std::expected<std::optional<Item>, DecodeError> item = decoder_.next();
            if (!item) {
                error_ = std::move(item.error());
                return -1;
            }
            if (!*item) {
                return 0;
            }
            current_ = std::move(**item);
            return 1;
        } catch (...) {
            error_ = DecodeError{"out of memory", decoder_.offset()};
            return -1;
        }
    }

    int finish() noexcept {
        if (error_) {
            return -1;
        }
        if (std::expected<void, DecodeError> done = decoder_.finish(); !done) {
            error_ = std::move(done.error());
            return -1;
        }
        return 0;
    }

    const char* error(std::uint64_t* offset) const noexcept {
        if (!error_) {
            return nullptr;
        }
        if (offset != nullptr) {
            *offset = error_->offset;
        }
        return error_->message.c_str();
    }

    const Item& current() const noexcept { return *current_; }

private:
    Decoder decoder_;
    std::optional<Item> current_;
    std::optional<DecodeError> error_;
};

}  // namespace mivo_ptp::c_api
