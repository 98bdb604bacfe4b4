// Fatal internal errors: the reporting path of consistency checks that no
// input can reach. The error is logged as one record through `panic_hook` and
// the process is aborted, without unwinding.
#pragma once

#include <source_location>
#include <string_view>

namespace mivo_ptp_helper {

// Where a fatal internal error was raised, and its message (may be empty).
struct PanicInfo {
    std::string_view message;
    std::string_view file;
    unsigned line;
    unsigned column;
};

using PanicHook = void (*)(const PanicInfo&);

// Logs "Panicked. panicked at FILE:LINE:COLUMN:\nTEXT" at error level.
void panic_hook(const PanicInfo& info);

// Installs the hook that `fatal` calls before aborting, and routes
// std::terminate (uncaught exceptions, allocation failure) through it too.
void set_panic_hook(PanicHook hook);

// Raises a fatal internal error: reports it through the installed hook, then
// aborts the process.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// Raises a fatal internal error at a location given explicitly.
[[noreturn]] void fatal_at(std::string_view message, std::string_view file, unsigned line,
                           unsigned column);

}  // namespace mivo_ptp_helper
