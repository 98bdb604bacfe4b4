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

#include <fmt/format.h>
#include <fmt/ranges.h>
