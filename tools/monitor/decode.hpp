// `mivo-ptp-monitor decode`: a helper stream saved to a file (its stdout:
// frames; its stderr: log records) shown as the lines a live run shows for
// it, through the same output. The kind is given, or guessed from the first
// bytes: a helper's stdout always starts with its CLOCK_ID frame.
#pragma once

#include <cstdint>
#include <span>

#include "options.hpp"
#include "output.hpp"

namespace mivo_ptp_monitor::decode {

/// Frames when `bytes` start with a CLOCK_ID frame's header, else records.
options::DecodeInput guess_input(std::span<const std::uint8_t> bytes);

/// Shows every frame or record of `bytes`; on malformed input, says what and
/// at which byte on stderr and returns 1 after the lines before it.
int decode_bytes(std::span<const std::uint8_t> bytes, options::DecodeInput input,
                 output::Output& output, const std::string& name);

/// Reads the file (or stdin for "-") and decodes it; the exit status.
int run(const options::DecodeOptions& options, output::Output& output);

}  // namespace mivo_ptp_monitor::decode
