// The helper's single entry to {fmt}. {fmt} is used header-only and its
// internal assertions are routed to the fatal-error path, so that no plain
// text can ever reach standard error. Include this header, never <fmt/...>.
#pragma once

namespace mivo_ptp_helper {
[[noreturn]] void fmt_assertion_failed(const char* file, int line, const char* message);
}

#define FMT_ASSERT(condition, message)                                                  \
    ((condition) ? (void)0                                                             \
                 : ::mivo_ptp_helper::fmt_assertion_failed(__FILE__, __LINE__, (message)))

// GCC 12 at -O3 warns that fill_t::operator= in <fmt/core.h> writes past its
// four-byte buffer: it loses the `size > max_size` check on the path it
// inlines into the constant format specs. The warning is false and belongs to
// {fmt}, so it is silenced for the {fmt} headers only (the location GCC
// reports lies inside them), never for the helper's own code.
// clang (the fuzz build) has no such warning and would warn about the pragma.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
#include <fmt/format.h>
#include <fmt/ranges.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
