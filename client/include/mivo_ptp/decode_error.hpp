// The one error type of the stream decoders. A decoder that meets bytes it
// cannot make sense of stops for good: there is no way to find the start of
// the next frame or record in a stream without markers, so it reports where
// the bad unit began and refuses everything after it.
#pragma once

#include <cstdint>
#include <string>

namespace mivo_ptp {

struct DecodeError {
    std::string message;
    /// Stream position of the first byte of the frame or record that failed.
    std::uint64_t offset = 0;

    /// "{message} (at byte {offset})", for test output and logs.
    std::string describe() const;

    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

}  // namespace mivo_ptp
