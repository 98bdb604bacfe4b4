#include "interfaces.hpp"

namespace mivo_ptp_monitor::interfaces {

std::expected<void, std::string> check_selection(const std::vector<std::string>& selection,
                                                 const std::vector<HostInterface>& host) {
    std::expected<void, std::string> checked = mivo_ptp::host_interfaces::check_selection(selection, host);
    if (!checked) {
        return std::unexpected("-i: " + checked.error());
    }
    return {};
}

}  // namespace mivo_ptp_monitor::interfaces
