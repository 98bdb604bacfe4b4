// Clearing the process's capabilities through libcap.
#include "privileges.hpp"

namespace mivo_ptp_helper::privileges {

namespace setcap {

std::expected<Cap, IoError> Cap::get_proc() {
    cap_t c = cap_get_proc();
    if (c == nullptr) {
        return std::unexpected(IoError::last_os_error());
    }
    return Cap(c);
}

std::expected<void, IoError> Cap::clear() {
    if (cap_clear(cap_.get()) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return {};
}

std::expected<void, IoError> Cap::set_proc() const {
    if (cap_set_proc(cap_.get()) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return {};
}

// Clearing an already empty state and setting it is allowed, so a helper
// started without capabilities passes here too. The state is freed by its
// owner on every path once it has been read.
Result<void> drop() {
    Result<Cap> cap = context(Cap::get_proc(), "Failed to get current process capabilities");
    if (!cap) {
        return std::unexpected(std::move(cap.error()));
    }
    if (Result<void> r = context(cap->clear(), "Failed to clear capabilities"); !r) {
        return r;
    }
    return context(cap->set_proc(), "Failed to set current process capabilities");
}

}  // namespace setcap

Result<void> drop() { return setcap::drop(); }

}  // namespace mivo_ptp_helper::privileges
