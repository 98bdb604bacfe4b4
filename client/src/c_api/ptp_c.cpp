// The C functions for reading PTP messages: message-type names, the common
// header into a caller's struct of any later or earlier size, the timestamp
// and the clock identity's text form, over the C++ readers of ptp.hpp.
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "c_api/support_c.hpp"
#include "mivo_ptp.h"
#include "mivo_ptp/ptp.hpp"

extern "C" {

// Reads PTP message bytes into C structs and integers and formats clock identities, holding no
// state between calls. The readers first check the pointers, then pass a span to the C++ reader,
// whose empty optional becomes -1. Outputs are written only after a successful read. Bad arguments
// also set errno to EINVAL, which these functions do not do for a message they cannot read.
const char* mivo_ptp_message_type_name(uint8_t message_type) {
    // The C++ names are string literals: their data are NUL-terminated.
    return mivo_ptp::message_type_name(message_type).data();
}

// The caller must set out->struct_size beforehand, to at least the size of that field itself; it
// decides how much is written.
int mivo_ptp_read_header(const uint8_t* message, size_t size, mivo_ptp_header* out) {
    if (out == nullptr || out->struct_size < sizeof(size_t) || (message == nullptr && size > 0)) {
        return mivo_ptp::c_api::invalid(-1);
    }
    std::optional<mivo_ptp::PtpHeaderView> view =
        mivo_ptp::read_ptp_header(std::span<const std::uint8_t>(message, size));
    if (!view) {
        return -1;
    }
    const mivo_ptp::PtpHeader& h = view->header;
    // Filled completely in a local first, so no field needs its own check against the caller's
    // size.
    mivo_ptp_header full{};
    // The copy below covers this field too; without this line it would reset the caller's size to
    // 0 and the next call would be refused.
    full.struct_size = out->struct_size;
    full.transport_specific = h.transport_specific;
    full.message_type = h.message_type;
    full.version = h.version;
    full.message_length = h.message_length;
    full.domain_number = h.domain_number;
    full.flag_field = h.flag_field;
    full.correction_field = h.correction_field;
    std::ranges::copy(h.source_port_identity.clock_identity, full.source_clock_identity);
    full.source_port_number = h.source_port_identity.port_number;
    full.sequence_id = h.sequence_id;
    full.control_field = h.control_field;
    full.log_message_interval = h.log_message_interval;
    // A caller's struct of 16 bytes gets the first 16; one larger than `full` keeps its bytes
    // beyond `full` unchanged.
    std::memcpy(out, &full, std::min(out->struct_size, sizeof full));
    return 0;
}

// Either output may be null when the caller wants just the other one.
int mivo_ptp_read_timestamp(const uint8_t* message, size_t size, uint64_t* seconds,
                            uint32_t* nanoseconds) {
    if (message == nullptr && size > 0) {
        return mivo_ptp::c_api::invalid(-1);
    }
    std::optional<mivo_ptp::PtpTimestamp> t =
        mivo_ptp::read_timestamp(std::span<const std::uint8_t>(message, size));
    if (!t) {
        return -1;
    }
    if (seconds != nullptr) {
        *seconds = t->seconds;
    }
    if (nanoseconds != nullptr) {
        *nanoseconds = t->nanoseconds;
    }
    return 0;
}

size_t mivo_ptp_format_clock_identity(const uint8_t clock_identity[8], char* out, size_t size) {
    if (clock_identity == nullptr) {
        mivo_ptp::c_api::copy_text("", out, size);
        return mivo_ptp::c_api::invalid<size_t>(0);
    }
    mivo_ptp::ClockIdentity id{};
    // Reads id.size() bytes, so the pointer must lead to a whole identity.
    std::copy(clock_identity, clock_identity + id.size(), id.begin());
    try {
        return mivo_ptp::c_api::copy_text(mivo_ptp::format_clock_identity(id), out, size);
    } catch (...) {
        return mivo_ptp::c_api::copy_text("", out, size);
    }
}

}  // extern "C"
