/*
 * Puts the operation's name before the system category's text for the given error number.
 */
#include "channel/os_error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace mivo_ptp::detail {

std::string os_error(std::string_view operation, int error_number) {
    return fmt::format("{}: {}", operation, std::system_category().message(error_number));
}

}  // namespace mivo_ptp::detail
