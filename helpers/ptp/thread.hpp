// Scheduling priority of the helper. The relay stamps packets with the time
// it handles them, so it asks for a better nice value than ordinary processes
// to keep that delay short when the machine is busy.
#pragma once

#include "error.hpp"

namespace mivo_ptp_helper::thread {

// The nice value the helper gives itself.
inline constexpr int HELPER_NICE = -5;

// Sets the whole process's nice value to HELPER_NICE. Lowering the nice value
// needs CAP_SYS_NICE (or a large enough RLIMIT_NICE), so this must run before
// the capabilities are dropped.
Result<void> set_priority();

}  // namespace mivo_ptp_helper::thread
