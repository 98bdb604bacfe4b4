// The in-kernel filter of --kernel-filter: a classic BPF program, attached to
// every PTP socket, that discards in the kernel exactly the datagrams the
// relay loop would discard without a record. Those are DELAY_REQ messages and
// DELAY_RESP messages whose requesting clock identity is not the helper's,
// each only when the parser would accept it. Anything the parser would
// refuse passes, so the relay still gives its warning; anything else passes
// too, so the helper wakes up only for what it forwards or reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include <linux/filter.h>

#include "error.hpp"

namespace mivo_ptp_helper::bpf_filter {

inline constexpr std::size_t PROGRAM_LENGTH = 25;
using Program = std::array<sock_filter, PROGRAM_LENGTH>;

// The program for a helper with clock identity `identity` (one big-endian
// number) that receives into a buffer of `receive_size` bytes: a longer
// datagram is judged by its first `receive_size` bytes, as the relay sees it.
Program relay_drop_program(std::uint64_t identity, std::uint16_t receive_size);

// SO_ATTACH_FILTER on one socket; needs no privilege.
std::expected<void, IoError> attach(int fd, const Program& program);

}  // namespace mivo_ptp_helper::bpf_filter
