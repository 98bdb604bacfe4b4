// How a helper ended, and the port identity text, for C.
#include <exception>
#include <optional>
#include <string>

#include "c_api/support_c.hpp"
#include "mivo_ptp.h"
#include "mivo_ptp/helper_options.hpp"
#include "mivo_ptp/ptp.hpp"

namespace {

// Turns C arguments into the C++ types of the helper and PTP code, calls classify_exit() or
// format_port_identity(), and hands the text back through copy_text(). Both conversions allocate
// inside a try block that catches everything, so a failed allocation becomes a failure code or an
// empty text, not an exception in C. Nothing is kept between calls, so they may come in any order.
mivo_ptp::ClockIdentity identity_of(const uint8_t bytes[8]) {
    mivo_ptp::ClockIdentity id{};
    std::copy(bytes, bytes + 8, id.begin());
    return id;
}

}  // namespace

extern "C" {

int mivo_ptp_helper_end_classify(int stdin_closed, const mivo_ptp_exit* exit_info,
                                 const mivo_ptp_record* final_record, char* reason,
                                 size_t reason_size) {
    try {
        // Without exit_info a default ExitInfo is classified; the call is not refused.
        mivo_ptp::ExitInfo exit{};
        if (exit_info != nullptr) {
            exit = mivo_ptp::ExitInfo{exit_info->exited != 0, exit_info->code, exit_info->signal};
        }
        // Stays empty without a final record, which classify_exit() can tell from a record with
        // empty texts.
        std::optional<mivo_ptp::LogRecord> record;
        if (final_record != nullptr) {
            // The sizes, not a NUL, end each string.
            record = mivo_ptp::LogRecord{
                final_record->level,
                std::string(final_record->file, final_record->file_size),
                std::string(final_record->module_path, final_record->module_path_size),
                final_record->line, std::string(final_record->text, final_record->text_size)};
        }
        mivo_ptp::HelperEnd end = mivo_ptp::classify_exit(stdin_closed != 0, record, exit);
        mivo_ptp::c_api::copy_text(end.reason, reason, reason_size);
        return static_cast<int>(end.kind);
    } catch (...) {
        // Reporting the failure allocates nothing: copy_text() is noexcept and takes a view of the
        // literal.
        mivo_ptp::c_api::copy_text("out of memory", reason, reason_size);
        return MIVO_PTP_HELPER_END_FAILURE;
    }
}

const char* mivo_ptp_helper_end_name(int kind) {
    switch (kind) {
    case MIVO_PTP_HELPER_END_ORDERLY:
        return "orderly";
    case MIVO_PTP_HELPER_END_FAILURE:
        return "failure";
    case MIVO_PTP_HELPER_END_PERMANENT:
        return "permanent";
    default:
        return "unknown";
    }
}

size_t mivo_ptp_format_port_identity(const uint8_t clock_identity[8], uint16_t port_number,
                                     char* out, size_t size) {
    if (clock_identity == nullptr) {
        mivo_ptp::c_api::copy_text("", out, size);
        return mivo_ptp::c_api::invalid<size_t>(0);
    }
    try {
        // The length returned is the whole text's even when it was cut: 20 characters need a size
        // of at least 21.
        return mivo_ptp::c_api::copy_text(
            mivo_ptp::format_port_identity({identity_of(clock_identity), port_number}), out, size);
    } catch (...) {
        return mivo_ptp::c_api::copy_text("", out, size);
    }
}

}  // extern "C"
