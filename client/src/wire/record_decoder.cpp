// Decoding of the helper's standard error. record_length and the level are
// checked as soon as they have arrived; the two inner lengths once the whole
// record is there, since only then is it known what they must fit into.
#include <fmt/format.h>

#include <algorithm>

#include "wire/big_endian.hpp"
#include "mivo_ptp/records.hpp"

namespace mivo_ptp {
namespace {

constexpr std::size_t LENGTH_FIELD_SIZE = 2;

struct LevelEntry {
    std::uint8_t level;
    std::string_view name;
};

// Both known_level and level_name search this table, so a level added here is accepted by the
// decoder and gets its name at once. The list of numbers in the error text of next() is separate
// and has to be kept in step by hand.
constexpr LevelEntry LEVELS[] = {
    {LEVEL_ERROR, "ERROR"}, {LEVEL_WARN, "WARN"},   {LEVEL_INFO, "INFO"},
    {LEVEL_DEBUG, "DEBUG"}, {LEVEL_TRACE, "TRACE"},
};

bool known_level(std::uint8_t level) {
    return std::ranges::any_of(LEVELS, [level](const LevelEntry& e) { return e.level == level; });
}

// Both bounds are allowed lengths: 9 and 8190 pass, 8 and 8191 do not. An empty result means the
// length is acceptable.
std::optional<std::string> check_length(std::size_t length) {
    if (length < MIN_RECORD_LENGTH) {
        return fmt::format("log record length {} below the minimum {}", length,
                           MIN_RECORD_LENGTH);
    }
    if (length > MAX_RECORD_LENGTH) {
        return fmt::format("log record length {} above the maximum {}", length,
                           MAX_RECORD_LENGTH);
    }
    return std::nullopt;
}

std::string text_of(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// `body` is the whole record after record_length: level, file_length, file,
// module_length, module_path, line, text.
std::expected<LogRecord, std::string> parse_record(std::span<const std::uint8_t> body) {
    std::size_t length = body.size();
    std::size_t file_length = detail::load_u16(body, 1);
    // MIN_RECORD_LENGTH is the room for the fixed fields, 1 + 2 + 2 + 4 = 9 bytes. In a record of
    // 10 bytes a file_length of 1 fits and 2 does not. This has to come before module_length is
    // read, because file_length decides where that field lies.
    if (MIN_RECORD_LENGTH + file_length > length) {
        return std::unexpected(fmt::format(
            "log record file_length {} runs past the record of {} bytes", file_length, length));
    }
    std::size_t module_length = detail::load_u16(body, 3 + file_length);
    if (MIN_RECORD_LENGTH + file_length + module_length > length) {
        return std::unexpected(
            fmt::format("log record module_length {} runs past the record of {} bytes",
                        module_length, length));
    }
    // For file "a" and module "m" in a 13-byte body, module_at is 6, line_at is 7 and the text
    // starts at 11, which leaves two bytes for it.
    std::size_t module_at = 5 + file_length;
    std::size_t line_at = module_at + module_length;
    return LogRecord{body[0], text_of(body.subspan(3, file_length)),
                     text_of(body.subspan(module_at, module_length)),
                     detail::load_u32(body, line_at), text_of(body.subspan(line_at + 4))};
}

}  // namespace

std::string_view level_name(std::uint8_t level) {
    for (const LevelEntry& entry : LEVELS) {
        if (entry.level == level) {
            return entry.name;
        }
    }
    return "UNKNOWN";
}

std::string describe(const LogRecord& record) {
    return fmt::format("[{} {} {}:{}] {}", level_name(record.level), record.module_path,
                       record.file, record.line, record.text);
}

// After an error the bytes are dropped, since next() will not look at the queue again.
void RecordDecoder::feed(std::span<const std::uint8_t> bytes) {
    if (!error_) {
        queue_.append(bytes);
    }
}

// An empty optional means that more bytes are needed, not that something failed. One feed may
// complete several records, so call this until it returns empty.
std::expected<std::optional<LogRecord>, DecodeError> RecordDecoder::next() {
    if (error_) {
        return std::unexpected(*error_);
    }
    if (queue_.size() < LENGTH_FIELD_SIZE) {
        return std::nullopt;
    }
    std::size_t length = detail::load_u16(queue_.front(LENGTH_FIELD_SIZE), 0);
    std::optional<std::string> problem = check_length(length);
    // A bad length is reported in preference to a bad level. With a good length, the third byte is
    // enough to refuse the record: 00 09 03 fails without its body.
    if (!problem && queue_.size() > LENGTH_FIELD_SIZE) {
        std::uint8_t level = queue_.front(LENGTH_FIELD_SIZE + 1)[LENGTH_FIELD_SIZE];
        if (!known_level(level)) {
            problem = fmt::format("log record level {} is not one of 1, 2, 4, 5, 7", level);
        }
    }
    if (problem) {
        // Nothing of this record has been consumed yet, so the offset is that of its first length
        // byte. The stored error is what later calls of next() and finish() return.
        error_ = DecodeError{std::move(*problem), queue_.offset()};
        return std::unexpected(*error_);
    }
    if (queue_.size() < LENGTH_FIELD_SIZE + length) {
        return std::nullopt;
    }
    std::expected<LogRecord, std::string> record =
        parse_record(queue_.front(LENGTH_FIELD_SIZE + length).subspan(LENGTH_FIELD_SIZE));
    if (!record) {
        error_ = DecodeError{std::move(record.error()), queue_.offset()};
        return std::unexpected(*error_);
    }
    // Consuming comes last: parse_record reads through a span over the queue, and by now the texts
    // have been copied into strings of their own.
    queue_.consume(LENGTH_FIELD_SIZE + length);
    return std::move(*record);
}

std::expected<void, DecodeError> RecordDecoder::finish() const {
    if (error_) {
        return std::unexpected(*error_);
    }
    // Any byte still queued counts as a cut record, even a whole record not yet fetched, so drain
    // next() before calling this.
    if (queue_.size() > 0) {
        return std::unexpected(DecodeError{
            fmt::format("stream ended {} bytes into a log record", queue_.size()),
            queue_.offset()});
    }
    return {};
}

}  // namespace mivo_ptp
