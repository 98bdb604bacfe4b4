// The locked relay loop. The helper parses what anyone on the link sends it,
// so once its sockets are open, its priority is set and its capabilities are
// gone, the process is locked down for the rest of its life:
//
// - no new privileges: no exec can give it rights again;
// - not dumpable: its own user can neither trace it, nor read its memory,
//   nor take its sockets with pidfd_getfd;
// - when it is root, securebits that stop root from getting capabilities
//   back through exec or setuid, locked;
// - a system call filter holding exactly the calls of the relay loop, the
//   log, the -v path, the end of the process and the fatal-error path. Any
//   other call traps: the SIGSYS handler writes one fatal error record
//   naming the call and aborts, so the main process can tell what happened.
//
// Ordering: `drop_rights` sets root's securebits, which needs CAP_SETPCAP,
// before it drops the capabilities; `lock` runs right after, before anything
// is relayed.
#pragma once

#include "error.hpp"
#include "lock_extras.hpp"

namespace mivo_ptp_helper::sandbox {

// Sets and locks the securebits that keep root without capabilities across
// exec and setuid. Needs CAP_SETPCAP.
Result<void> lock_root();

// Gives up every right: when the process runs as root and holds CAP_SETPCAP,
// `lock_root` first (a root process without CAP_SETPCAP cannot set the bits
// and is left as it is: no new privileges, see `lock`, already keeps an exec
// from granting more than the empty permitted set), then `privileges::drop`.
// A failure of the securebits or of reading the user identities ends with
// "Failed locking root's capabilities" above its cause; a failure to read or
// clear the capabilities with "Failed dropping privileges" above the drop's
// own chain, also when the securebits step is the one that reads them first.
Result<void> drop_rights();

// No new privileges, not dumpable, the SIGSYS handler and the system call
// filter, in this order. The filter is installed last, so every step before
// it may still make any call.
Result<void> lock(const LockExtras& extras);

}  // namespace mivo_ptp_helper::sandbox
