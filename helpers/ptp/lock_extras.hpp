// What the lock of the relay loop allows beyond the calls of the Parts'
// algorithm, decided once at startup from the options. Its own unit, so that
// the lock (sandbox) and the allow-list it builds (syscall_filter) both take
// it without including each other.
#pragma once

#include <span>

namespace mivo_ptp_helper::sandbox {

struct LockExtras {
    // A relay mode that waits on a descriptor of its own (a timer, say) names
    // it here, so that reading it is allowed and nothing else is.
    std::span<const int> extra_readable;
    // The kernel-timestamp mode, whose calls only it may make: the batched
    // receive, the error queue of send stamps, the realtime clock and the
    // batched write.
    bool kernel_stamps = false;
    // --unicast: in the default mode each datagram comes with its
    // destination address (recvmsg, flags 0) and its frame leaves as two
    // pieces (writev); the kernel-timestamp mode needs nothing more.
    bool unicast = false;
    // --peer-delay: the peer-delay messages carry their TTL of 1 as control
    // data of `sendmsg`.
    bool peer_delay = false;
};

}  // namespace mivo_ptp_helper::sandbox
