// The library's slave units under the short names the monitor's code uses:
// the monitor shows what they decide and holds none of their logic.
#pragma once

#include "mivo_ptp/bmca.hpp"
#include "mivo_ptp/delay.hpp"
#include "mivo_ptp/estimate.hpp"
#include "mivo_ptp/masters.hpp"
#include "mivo_ptp/message.hpp"
#include "mivo_ptp/slave.hpp"

namespace mivo_ptp_monitor {

namespace bmca = mivo_ptp::bmca;
namespace delay = mivo_ptp::delay;
namespace estimate = mivo_ptp::estimate;
namespace masters = mivo_ptp::masters;
namespace message = mivo_ptp::message;
namespace slave = mivo_ptp::slave;

}  // namespace mivo_ptp_monitor
