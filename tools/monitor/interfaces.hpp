// The monitor's check of its -i before it starts a helper: an interface the
// helper could not use ends the run at once, named with what there is
// (the library's host_interfaces, which also explains a helper's end).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "channel/host_interfaces.hpp"

namespace mivo_ptp_monitor::interfaces {

using mivo_ptp::host_interfaces::HostInterface;
using mivo_ptp::host_interfaces::host_interfaces;

/// host_interfaces::check_selection()'s line after "-i: ".
std::expected<void, std::string> check_selection(const std::vector<std::string>& selection,
                                                 const std::vector<HostInterface>& host);

}  // namespace mivo_ptp_monitor::interfaces
