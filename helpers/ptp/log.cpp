// Building and writing log records.
#include "log.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "streams.hpp"

namespace mivo_ptp_helper {

namespace {

// Appends as much of each piece as still fits; once a piece does not fit
// whole, the record is full and everything after it is dropped.
class RecordWriter {
public:
    explicit RecordWriter(std::span<std::uint8_t, LOG_BUFFER_SIZE> buf) : buf_(buf) {}

    void bytes(const void* data, std::size_t n) {
        if (full_) {
            return;
        }
        std::size_t room = buf_.size() - pos_;
        std::size_t take = std::min(n, room);
        std::memcpy(buf_.data() + pos_, data, take);
        pos_ += take;
        full_ = take < n;
    }
    void u8(std::uint8_t v) { bytes(&v, 1); }
    void u16(std::uint16_t v) {
        std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        bytes(b, 2);
    }
    void u32(std::uint32_t v) {
        std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        bytes(b, 4);
    }
    void text(fmt::string_view format, fmt::format_args args) {
        if (full_) {
            return;
        }
        std::size_t room = buf_.size() - pos_;
        char* out = reinterpret_cast<char*>(buf_.data() + pos_);
        auto r = fmt::vformat_to_n(out, room, format, args);
        pos_ += std::min(r.size, room);
        full_ = r.size > room;
    }
    std::size_t finish() {
        std::size_t len = pos_ - 2;
        buf_[0] = static_cast<std::uint8_t>(len >> 8);
        buf_[1] = static_cast<std::uint8_t>(len);
        return pos_;
    }

private:
    std::span<std::uint8_t, LOG_BUFFER_SIZE> buf_;
    std::size_t pos_ = 0;
    bool full_ = false;
};

}  // namespace

std::size_t build_record(std::span<std::uint8_t, LOG_BUFFER_SIZE> buffer, LogLevel level,
                         std::string_view file, std::string_view module_path, std::uint32_t line,
                         fmt::string_view format, fmt::format_args args) {
    RecordWriter w(buffer);
    w.u16(0);
    w.u8(static_cast<std::uint8_t>(level));
    w.u16(static_cast<std::uint16_t>(file.size()));
    w.bytes(file.data(), file.size());
    w.u16(static_cast<std::uint16_t>(module_path.size()));
    w.bytes(module_path.data(), module_path.size());
    w.u32(line);
    w.text(format, args);
    return w.finish();
}

void log_impl(LogLevel level, std::string_view file, std::string_view module_path,
              std::uint32_t line, fmt::string_view format, fmt::format_args args) {
    std::array<std::uint8_t, LOG_BUFFER_SIZE> buffer;  // every byte sent is written first
    std::size_t n = build_record(buffer, level, file, module_path, line, format, args);
    // A record that cannot be written is dropped: the log has nowhere to
    // report its own failures.
    (void)io::write_all(io::imp::Stderr::acquire(), std::span<const std::uint8_t>(buffer.data(), n));
}

}  // namespace mivo_ptp_helper
