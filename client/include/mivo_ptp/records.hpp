// Log records of the helper's standard error: 16-bit record_length (bytes
// that follow), level, 16-bit file_length and file, 16-bit module_length and
// module_path, 32-bit line, and the text up to the end of the record; all
// integers big-endian, records back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mivo_ptp/byte_queue.hpp"
#include "mivo_ptp/decode_error.hpp"

namespace mivo_ptp {

inline constexpr std::uint8_t LEVEL_ERROR = 1;
inline constexpr std::uint8_t LEVEL_WARN = 2;
inline constexpr std::uint8_t LEVEL_INFO = 4;
inline constexpr std::uint8_t LEVEL_DEBUG = 5;
inline constexpr std::uint8_t LEVEL_TRACE = 7;

/// Level byte, two length fields and the line number: the shortest record body.
inline constexpr std::size_t MIN_RECORD_LENGTH = 9;
/// A record is at most 8192 bytes including its 2-byte length field.
inline constexpr std::size_t MAX_RECORD_LENGTH = 8190;

struct LogRecord {
    std::uint8_t level = 0;
    std::string file;
    std::string module_path;
    std::uint32_t line = 0;
    std::string text;
    friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

/// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"; "UNKNOWN" for any other value.
std::string_view level_name(std::uint8_t level);

/// "[INFO mivo_ptp_helper main.cpp:73] text", for test output.
std::string describe(const LogRecord& record);

/// Decodes the helper's standard error from pieces of any size.
///
/// record_length is checked as soon as its two bytes are there and the level
/// as soon as its byte is, so a broken stream is reported at once.
class RecordDecoder {
public:
    /// Queues bytes read from the stream. Ignored once the decoder has failed.
    void feed(std::span<const std::uint8_t> bytes);

    /// The next complete record, nullopt if more bytes are needed, or the
    /// error that stopped the decoder (returned again on every later call).
    std::expected<std::optional<LogRecord>, DecodeError> next();

    /// To be called at end of stream: fails if a record was left incomplete.
    std::expected<void, DecodeError> finish() const;

    bool failed() const noexcept { return error_.has_value(); }
    std::size_t buffered() const noexcept { return queue_.size(); }
    std::uint64_t offset() const noexcept { return queue_.offset(); }

private:
    ByteQueue queue_;
    std::optional<DecodeError> error_;
};

/// The record's wire form with record_length set to the body's length. No
/// limit or level check, so that tests can make records the decoder refuses;
/// a body beyond 65535 bytes cannot be expressed (std::length_error).
std::vector<std::uint8_t> encode_log_record(const LogRecord& record);

}  // namespace mivo_ptp
