/*
 * Turns a LogRecord into the byte layout that RecordDecoder reads, with big-endian numbers and the
 * text running to the end of the record without a length of its own.
 */
#include <limits>
#include <stdexcept>

#include "wire/big_endian.hpp"
#include "mivo_ptp/records.hpp"

namespace mivo_ptp {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::vector<std::uint8_t> encode_log_record(const LogRecord& record) {
    constexpr std::size_t limit = std::numeric_limits<std::uint16_t>::max();
    std::size_t length = MIN_RECORD_LENGTH + record.file.size() + record.module_path.size() +
                         record.text.size();
    // The limit is what two bytes can hold, 65535, not the decoder's smaller MAX_RECORD_LENGTH.
    // Passing it also guarantees that the file and module sizes fit their fields, as both are part
    // of the sum.
    if (length > limit) {
        throw std::length_error("log record too long for its length field");
    }
    std::vector<std::uint8_t> out;
    out.reserve(2 + length);
    // The length does not count its own two bytes.
    detail::append_be(out, length, 2);
    out.push_back(record.level);
    detail::append_be(out, record.file.size(), 2);
    detail::append_bytes(out, bytes_of(record.file));
    detail::append_be(out, record.module_path.size(), 2);
    detail::append_bytes(out, bytes_of(record.module_path));
    detail::append_be(out, record.line, 4);
    detail::append_bytes(out, bytes_of(record.text));
    return out;
}

}  // namespace mivo_ptp
