// Operating-system constants and records the helper hands to the kernel,
// with the layouts it relies on checked at compile time.
#pragma once

#include <cstddef>

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace mivo_ptp_helper::ffi {

// Binds a socket to an interface by index (Linux 5.0); older C library
// headers do not name it.
#ifdef SO_BINDTOIFINDEX
inline constexpr int SO_BINDTOIFINDEX_OPT = SO_BINDTOIFINDEX;
#else
inline constexpr int SO_BINDTOIFINDEX_OPT = 62;
#endif
static_assert(SO_BINDTOIFINDEX_OPT == 62);

// Size of the interface-name buffer SO_BINDTODEVICE takes.
inline constexpr std::size_t IFNAMSIZ_BYTES = IFNAMSIZ;
static_assert(IFNAMSIZ_BYTES == 16);

static_assert(sizeof(pollfd) == 8);
static_assert(sizeof(sockaddr_in) == 16);
static_assert(sizeof(ip_mreqn) == 12);
static_assert(sizeof(sockaddr_storage) == 128);
static_assert(MSG_NOSIGNAL == 0x4000);

}  // namespace mivo_ptp_helper::ffi
