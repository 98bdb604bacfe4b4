// Texts of the error objects and the owned chain rendering.
#include "error.hpp"

#include <cerrno>
#include <cstring>

namespace mivo_ptp_helper {

// Later library calls may overwrite errno, so call this directly after the failure.
IoError IoError::last_os_error() { return IoError(errno); }

// Code 0 marks the error as text-only. Text beyond 96 bytes is cut silently: a 100-byte message
// loses its last 4.
IoError IoError::other(std::string_view text) {
    IoError e(0);
    std::size_t n = text.size() < MAX_TEXT ? text.size() : MAX_TEXT;
    std::memcpy(e.text_, text.data(), n);
    e.len_ = static_cast<std::uint8_t>(n);
    return e;
}

namespace {
// strerror_r exists in two flavours; both are handled so the text is the
// library's description of the number.
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
// The GNU flavour may return a fixed string and leave the buffer untouched, so only the returned
// pointer counts.
[[maybe_unused]] const char* strerror_result(const char* r, const char*) { return r; }
}  // namespace

// The view points into this object or into `scratch`, so both must outlive it.
std::string_view IoError::text(TextScratch scratch) const {
    if (code_ == 0) {
        return {text_, len_};
    }
    char desc[96];
    const char* d = strerror_result(strerror_r(code_, desc, sizeof desc), desc);
    if (d == nullptr) {
        d = "Unknown error";
    }
    auto r = fmt::format_to_n(scratch.data(), scratch.size(), "{} (os error {})", d, code_);
    // `r.size` is the untruncated length and can exceed the buffer, hence the clamp.
    return {scratch.data(), r.size < scratch.size() ? r.size : scratch.size()};
}

std::string_view IntParseError::text(TextScratch) const {
    switch (kind_) {
    case Kind::Empty:
        return "cannot parse integer from empty string";
    case Kind::InvalidDigit:
        return "invalid digit found in string";
    case Kind::PosOverflow:
        return "number too large to fit in target type";
    }
    return "invalid digit found in string";
}

std::string Error::to_string() const {
    std::string out;
    // This sink accepts every write, so rendering never stops early and the result needs no check.
    render_chain(*this, [&](std::string_view s) {
        out.append(s);
        return true;
    });
    return out;
}

}  // namespace mivo_ptp_helper
