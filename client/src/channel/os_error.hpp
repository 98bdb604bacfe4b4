// Texts for operating-system failures: the operation, then the error's text.
#pragma once

#include <string>
#include <string_view>

namespace mivo_ptp::detail {

/// "{operation}: {strerror(error_number)}".
std::string os_error(std::string_view operation, int error_number);

}  // namespace mivo_ptp::detail
