// The daemon's run: one library clock on this thread's poll loop, its
// snapshot published to the time page after every round of work and at
// least every half second, its events logged, and (with --chrony-sock) each
// new snapshot's offset sent to chrony. Ends on SIGTERM or SIGINT: the page
// is marked ended, then the helper is ended the orderly way.
#pragma once

#include "options.hpp"

namespace mivo_ptp_timed {

/// The exit status.
int run(Options options);

}  // namespace mivo_ptp_timed
