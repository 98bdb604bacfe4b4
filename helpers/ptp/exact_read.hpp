// The one loop that fills a whole buffer from a source that may deliver it in
// pieces: standard input (streams.hpp) and the random sources (rand.hpp).
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "error.hpp"

namespace mivo_ptp_helper {

// Fills `buffer` from `reader`, whose `read(span)` fills a prefix of the span
// it is given and returns its length, 0 at end of data, or an error. A short
// read is followed by a read for the rest; an interrupted read is repeated;
// end of data before the buffer is full is "failed to fill whole buffer".
template <typename Reader>
std::expected<void, IoError> read_exact_from(Reader& reader, std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        std::expected<std::size_t, IoError> n = reader.read(buffer);
        if (!n) {
            if (n.error().raw_os_error() == EINTR) {
                continue;
            }
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            return std::unexpected(IoError::other("failed to fill whole buffer"));
        }
        // A reader that claims more than it was given cannot move past the end.
        buffer = buffer.subspan(std::min(*n, buffer.size()));
    }
    return {};
}

}  // namespace mivo_ptp_helper
