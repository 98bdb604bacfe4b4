// The library's slave units under the short names the monitor's code uses:
// the monitor shows what they decide and holds none of their logic.
#pragma once

#include "slave/bmca.hpp"
#include "slave/delay.hpp"
#include "model/estimate.hpp"
#include "slave/masters.hpp"
#include "slave/message.hpp"
#include "slave/slave_port.hpp"

namespace mivo_ptp_monitor {

namespace bmca = mivo_ptp::bmca;
namespace delay = mivo_ptp::delay;
namespace estimate = mivo_ptp::estimate;
namespace masters = mivo_ptp::masters;
namespace message = mivo_ptp::message;
namespace slave = mivo_ptp::slave;

}  // namespace mivo_ptp_monitor
