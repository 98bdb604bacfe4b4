// The binary log channel. Every diagnostic of the helper is one record on
// standard error, built whole in a fixed buffer on the stack and written with
// one whole-buffer write:
//
//   u16 record_length | u8 level | u16 F | file[F] | u16 M | module_path[M] |
//   u32 line | text (to the end of the record)
//
// all integers big-endian. A record longer than LOG_BUFFER_SIZE is cut at that
// size. Logging never allocates and never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "format.hpp"

namespace mivo_ptp_helper {

enum class LogLevel : std::uint8_t {
    Error = 1,
    Warn = 2,
    Info = 4,
    Debug = 5,
    Trace = 7,
};

inline constexpr std::size_t LOG_BUFFER_SIZE = 8192;

// The module path of code in the root namespace. Inner namespaces declare
// their own MODULE_PATH, which `MIVO_LOG` finds by ordinary name lookup.
inline constexpr std::string_view MODULE_PATH = "mivo_ptp_helper";

// Builds one record into `buffer` and returns its size (2 to 8192 bytes).
std::size_t build_record(std::span<std::uint8_t, LOG_BUFFER_SIZE> buffer, LogLevel level,
                         std::string_view file, std::string_view module_path, std::uint32_t line,
                         fmt::string_view format, fmt::format_args args);

void log_impl(LogLevel level, std::string_view file, std::string_view module_path,
              std::uint32_t line, fmt::string_view format, fmt::format_args args);

// One call, one record on standard error.
template <typename... A>
void log(LogLevel level, std::string_view file, std::string_view module_path, std::uint32_t line,
         fmt::format_string<A...> format, A&&... args) {
    log_impl(level, file, module_path, line, fmt::string_view(format), fmt::make_format_args(args...));
}

}  // namespace mivo_ptp_helper

// Logs with the call site's file, line and module path.
#define MIVO_LOG(level, ...) \
    ::mivo_ptp_helper::log(::mivo_ptp_helper::LogLevel::level, __FILE__, MODULE_PATH, __LINE__, __VA_ARGS__)
