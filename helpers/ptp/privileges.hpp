// Giving up rights. The helper is started with the capabilities to bind the
// PTP ports and to raise its priority; once its sockets are bound and its
// priority is set it clears every capability, so that the relay runs with no
// rights at all. The sockets opened before stay usable. User and group
// identities, the bounding and ambient sets and the securebits are left alone.
#pragma once

#include <expected>
#include <memory>
#include <type_traits>

#include <sys/capability.h>

#include "error.hpp"

namespace mivo_ptp_helper::privileges {

// Clears the effective, permitted and inheritable capability sets of the
// process. Must run after every step that needs a capability.
Result<void> drop();

// Whether the process holds capability `c` in its effective set.
Result<bool> holds_effective(cap_value_t c);

namespace setcap {

// Sole owner of one libcap capability state; releasing it calls cap_free.
class Cap {
public:
    // The capability state of the calling process.
    static std::expected<Cap, IoError> get_proc();

    // Clears the effective, permitted and inheritable flag of every capability.
    std::expected<void, IoError> clear();
    // Makes this state the process's capability state.
    std::expected<void, IoError> set_proc() const;
    // Whether this state has capability `c` in its effective set.
    std::expected<bool, IoError> effective(cap_value_t c) const;

private:
    struct Free {
        void operator()(cap_t c) const { cap_free(c); }
    };
    explicit Cap(cap_t c) : cap_(c) {}
    std::unique_ptr<std::remove_pointer_t<cap_t>, Free> cap_;
};

// The capability-based way of dropping rights.
Result<void> drop();

}  // namespace setcap

}  // namespace mivo_ptp_helper::privileges
