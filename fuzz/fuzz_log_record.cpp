// Fuzz target: the log record builder, with arbitrary file and module texts,
// line numbers and message texts, short ones and ones far longer than a
// record.
//
// Input: byte 0 picks the level and the message form, bytes 1-2 and 3-4 the
// lengths of the file and module texts, 5-8 the line, 9-10 a field width
// (modulo 8449); then the file text, the module text, and the rest is the
// message text.
// A missing byte counts as 0 and a length is cut to the bytes that are left.
//
// The record must be exactly the first bytes of the whole record built here
// from the layout (record_length patched to what was kept), at most 8192
// bytes; and whenever its fields are complete, the client's record decoder
// must read them back with the message text a prefix of the whole message.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format.hpp"
#include "log.hpp"
#include "mivo_ptp/records.hpp"
#include "support.hpp"

namespace {

using mivo_ptp_helper::LOG_BUFFER_SIZE;
using mivo_ptp_helper::LogLevel;
using mivo_fuzz::check;

constexpr std::array<LogLevel, 5> LEVELS = {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug,
                                            LogLevel::Trace};

// Takes fields from the front of the input; past its end every byte is 0.
class InputReader {
public:
    explicit InputReader(std::span<const std::uint8_t> data) : rest_(data) {}

    std::uint64_t number(std::size_t width) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) {
            v = (v << 8) | (rest_.empty() ? 0 : rest_[0]);
            rest_ = rest_.subspan(rest_.empty() ? 0 : 1);
        }
        return v;
    }
    std::string_view text(std::size_t n) {
        n = std::min(n, rest_.size());
        std::string_view t(reinterpret_cast<const char*>(rest_.data()), n);
        rest_ = rest_.subspan(n);
        return t;
    }
    std::string_view rest() { return text(rest_.size()); }

private:
    std::span<const std::uint8_t> rest_;
};

void append_be(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = width; i > 0; --i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * (i - 1))));
    }
}

void append_text(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

struct Call {
    LogLevel level;
    std::string_view file;
    std::string_view module_path;
    std::uint32_t line;
    unsigned form;
    unsigned width;
    std::string_view text;
};

Call call_from(std::span<const std::uint8_t> data) {
    InputReader in(data);
    std::uint8_t selector = static_cast<std::uint8_t>(in.number(1));
    std::size_t file_length = in.number(2);
    std::size_t module_length = in.number(2);
    std::uint32_t line = static_cast<std::uint32_t>(in.number(4));
    // Up to a little past a whole record: padding is slow to write, and what
    // lies past the buffer is cut anyway.
    unsigned width = static_cast<unsigned>(in.number(2) % 8449);
    std::string_view file = in.text(file_length);
    std::string_view module_path = in.text(module_length);
    return Call{LEVELS[selector % LEVELS.size()], file, module_path, line, selector / 5u % 3u, width, in.rest()};
}

// The three message forms: the text alone, the text after a literal piece,
// and the text padded to a width.
std::size_t build(const Call& c, std::span<std::uint8_t, LOG_BUFFER_SIZE> buffer, std::string& whole) {
    switch (c.form) {
    case 0:
        whole = fmt::format("{}", c.text);
        return build_record(buffer, c.level, c.file, c.module_path, c.line, "{}", fmt::make_format_args(c.text));
    case 1:
        whole = fmt::format("Running with arguments {}", c.text);
        return build_record(buffer, c.level, c.file, c.module_path, c.line, "Running with arguments {}",
                            fmt::make_format_args(c.text));
    default:
        whole = fmt::format("{:<{}}", c.text, c.width);
        return build_record(buffer, c.level, c.file, c.module_path, c.line, "{:<{}}",
                            fmt::make_format_args(c.text, c.width));
    }
}

void check_decoded(const Call& c, std::span<const std::uint8_t> record, std::string_view whole) {
    mivo_ptp::RecordDecoder decoder;
    decoder.feed(record);
    std::expected<std::optional<mivo_ptp::LogRecord>, mivo_ptp::DecodeError> got = decoder.next();
    check(got.has_value(), "a record with complete fields decodes", got ? "" : got.error().describe());
    check(got->has_value(), "the record is whole");
    const mivo_ptp::LogRecord& r = **got;
    check(r.level == static_cast<std::uint8_t>(c.level), "level decodes");
    check(r.file == c.file && r.module_path == c.module_path && r.line == c.line, "file, module and line decode");
    check(whole.starts_with(r.text), "the text is a prefix of the message");
    check(r.text.size() == record.size() - 11 - c.file.size() - c.module_path.size(), "the text runs to the end");
    check(decoder.finish().has_value() && decoder.buffered() == 0, "nothing left after the record");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Call c = call_from(std::span<const std::uint8_t>(data, size));
    std::array<std::uint8_t, LOG_BUFFER_SIZE> buffer;
    buffer.fill(0xA5);
    std::string whole;
    std::size_t n = build(c, buffer, whole);
    if (c.form == 0) {
        check(whole == c.text, "the plain form is the text itself");
    }

    std::vector<std::uint8_t> ideal = {0, 0, static_cast<std::uint8_t>(c.level)};
    append_be(ideal, c.file.size(), 2);
    append_text(ideal, c.file);
    append_be(ideal, c.module_path.size(), 2);
    append_text(ideal, c.module_path);
    append_be(ideal, c.line, 4);
    std::size_t fields = ideal.size();
    append_text(ideal, whole);

    check(n >= 2 && n <= LOG_BUFFER_SIZE, "record size within 2..8192", std::to_string(n));
    check(n == std::min(ideal.size(), LOG_BUFFER_SIZE), "a record is cut only at the buffer's end",
          fmt::format("{} of {}", n, ideal.size()));
    std::size_t record_length = (static_cast<std::size_t>(buffer[0]) << 8) | buffer[1];
    check(record_length == n - 2, "record_length is size - 2");
    check(std::equal(buffer.begin() + 2, buffer.begin() + static_cast<std::ptrdiff_t>(n), ideal.begin() + 2),
          "the record is the layout's bytes");
    if (fields <= n) {
        check_decoded(c, std::span<const std::uint8_t>(buffer.data(), n), whole);
    }
    return 0;
}
