// The C clock options as the C++ clock takes them: the defaults, the
// caller's struct laid over them only as far as its `size` reaches (so that
// a program built against an older mivo_ptp.h keeps the defaults of the
// fields appended since), the ranges mivo_ptp_clock_new() refuses, and the
// conversion into ClockOptions.
#pragma once

#include "mivo_ptp.h"
#include "mivo_ptp/clock.hpp"

namespace mivo_ptp::c_api {

/// Every field at its default, `size` the whole struct's.
void fill_clock_defaults(mivo_ptp_clock_options& options);

/// The caller's options over the defaults, as far as `given.size` reaches.
mivo_ptp_clock_options effective_clock_options(const mivo_ptp_clock_options& given);

/// Whether the clock can run with these values (the helper would refuse a
/// bad DSCP only after it was started).
bool valid_clock_options(const mivo_ptp_clock_options& options);

/// The C++ clock's options for valid, effective C ones.
ClockOptions clock_options(const mivo_ptp_clock_options& options);

}  // namespace mivo_ptp::c_api
