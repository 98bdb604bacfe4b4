// The benchmark's one clock: CLOCK_MONOTONIC in nanoseconds, the clock the
// relays stamp frames with. Network namespaces share it, so a time read by
// the load generator in the peer namespace can be subtracted from a relay's
// stamp in the other.
#pragma once

#include <cstdint>

namespace mivo_bench {

std::uint64_t now_ns();

// Sleeps until `deadline_ns`. Paced senders sleep rather than spin: a
// sender that is always runnable is the first to lose its CPU on a busy
// machine, and being preempted between its clock reading and its send would
// show as relay latency. A late wake-up costs nothing but pacing, since
// every message carries the time at which it really left.
void wait_until(std::uint64_t deadline_ns);

}  // namespace mivo_bench
