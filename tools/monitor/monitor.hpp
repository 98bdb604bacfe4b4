// One run of the monitor: the helper as a child, its two output streams and
// the stop signals in one poll loop, the slave driven by what arrives, and the
// orderly end (close the helper's stdin, read until it has said its last,
// reap it, judge how it ended).
#pragma once

#include "options.hpp"
#include "output.hpp"

namespace mivo_ptp_monitor::monitor {

/// Runs until a stop or a failure and returns the process exit status.
/// Messages about failures go to stderr; everything else to `output`.
int run(const options::Options& options, output::Output& output);

}  // namespace mivo_ptp_monitor::monitor
