#include "mivo_ptp/decode_error.hpp"

#include <fmt/format.h>

namespace mivo_ptp {

std::string DecodeError::describe() const {
    return fmt::format("{} (at byte {})", message, offset);
}

}  // namespace mivo_ptp
