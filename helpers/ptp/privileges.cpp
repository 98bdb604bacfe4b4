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

std::expected<bool, IoError> Cap::effective(cap_value_t c) const {
    cap_flag_value_t value = CAP_CLEAR;
    if (cap_get_flag(cap_.get(), c, CAP_EFFECTIVE, &value) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return value == CAP_SET;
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

Result<bool> holds_effective(cap_value_t c) {
    Result<setcap::Cap> cap = context(setcap::Cap::get_proc(), "Failed to get current process capabilities");
    if (!cap) {
        return std::unexpected(std::move(cap.error()));
    }
    return context(cap->effective(c), "Failed reading the capability state");
}

}  // namespace mivo_ptp_helper::privileges
