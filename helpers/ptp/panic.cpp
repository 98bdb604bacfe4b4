// The fatal-error path. Before `main` installs `panic_hook`, a fatal error
// aborts silently: standard error carries nothing but log records.
#include "panic.hpp"

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "format.hpp"
#include "log.hpp"

namespace mivo_ptp_helper {

namespace {

PanicHook installed_hook = nullptr;

[[noreturn]] void on_terminate() {
    const char* what = "terminate called without an active exception";
    if (std::exception_ptr e = std::current_exception()) {
        what = "terminate called after throwing an exception";
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
        }
    }
    fatal(what);
}

}  // namespace

void panic_hook(const PanicInfo& info) {
    if (info.message.empty()) {
        MIVO_LOG(Error, "Panicked. panicked at {}:{}:{}", info.file, info.line, info.column);
    } else {
        MIVO_LOG(Error, "Panicked. panicked at {}:{}:{}:\n{}", info.file, info.line, info.column,
                 info.message);
    }
}

void set_panic_hook(PanicHook hook) {
    installed_hook = hook;
    std::set_terminate(on_terminate);
}

void fatal_at(std::string_view message, std::string_view file, unsigned line, unsigned column) {
    if (PanicHook hook = installed_hook) {
        installed_hook = nullptr;  // a failure inside the hook must not recurse
        hook(PanicInfo{message, file, line, column});
    }
    std::abort();
}

void fatal(std::string_view message, std::source_location where) {
    fatal_at(message, where.file_name(), where.line(), where.column());
}

void fmt_assertion_failed(const char* file, int line, const char* message) {
    fatal_at(message, file, static_cast<unsigned>(line), 0);
}

}  // namespace mivo_ptp_helper

// Assertions of the C library and of any library linked into the helper
// report through the hook instead of printing to standard error.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file, unsigned line,
                                           const char* function) noexcept {
    (void)function;
    mivo_ptp_helper::fatal_at(assertion, file, line, 0);
}
