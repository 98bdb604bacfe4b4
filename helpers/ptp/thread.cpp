// Raising the helper's scheduling priority.
#include "thread.hpp"

#include <sys/resource.h>

namespace mivo_ptp_helper::thread {

Result<void> set_priority() {
    if (setpriority(PRIO_PROCESS, 0, HELPER_NICE) < 0) {
        return std::unexpected(Error::new_("Failed to set process priority", IoError::last_os_error()));
    }
    return {};
}

}  // namespace mivo_ptp_helper::thread
