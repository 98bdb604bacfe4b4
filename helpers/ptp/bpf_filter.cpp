// The kernel filter of --kernel-filter as a classic BPF program.
//
// A UDP socket's filter sees the datagram from its UDP header on, so the PTP
// message starts at offset 8 and the packet length is 8 more than the
// message's. A load past the end of the packet ends a classic BPF program
// with "drop", so every load below comes after a length check that keeps it
// inside the packet. The checks mirror the parser's in its order: at least
// the header, version 2 in the lower nibble of byte 1, messageLength within
// what the relay receives, then the type and the body it needs.
#include "bpf_filter.hpp"

#include <sys/socket.h>

#include "mivo_ptp/wire.hpp"

namespace mivo_ptp_helper::bpf_filter {

namespace {

namespace wire = mivo_ptp::wire;

// The wire's offsets and sizes as the 32-bit operands of the program.
constexpr std::uint32_t UDP_HEADER = wire::UDP_HEADER_SIZE;
constexpr std::uint32_t PTP_HEADER = wire::PTP_HEADER_SIZE;
constexpr std::uint32_t DELAY_REQ_SIZE = wire::DELAY_REQ_SIZE;
constexpr std::uint32_t DELAY_RESP_SIZE = wire::DELAY_RESP_SIZE;
constexpr std::uint32_t REQUESTING_IDENTITY = wire::REQUESTING_PORT_IDENTITY_AT;
constexpr std::uint32_t TYPE = wire::MESSAGE_TYPE_AT;
constexpr std::uint32_t VERSION = wire::VERSION_AT;
constexpr std::uint32_t LENGTH = wire::MESSAGE_LENGTH_AT;
constexpr std::uint32_t KEEP = 0xFFFFFFFF;
constexpr std::uint32_t DROP = 0;

constexpr sock_filter stmt(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }

// A conditional jump; `jt` and `jf` count the instructions skipped.
constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    return BPF_JUMP(code, k, jt, jf);
}

}  // namespace

// Instruction numbers are in the comments; a jump counts the instructions it
// skips, from the one after it. 23 keeps the datagram, 24 drops it.
Program relay_drop_program(std::uint64_t identity, std::uint16_t receive_size) {
    const std::uint32_t high = static_cast<std::uint32_t>(identity >> 32);
    const std::uint32_t low = static_cast<std::uint32_t>(identity);
    return Program{{
        // The whole header, and version 2.
        /* 0 */ stmt(BPF_LD | BPF_W | BPF_LEN, 0),
        /* 1 */ jump(BPF_JMP | BPF_JGE | BPF_K, UDP_HEADER + PTP_HEADER, 0, 21),
        /* 2 */ stmt(BPF_LD | BPF_B | BPF_ABS, UDP_HEADER + VERSION),
        /* 3 */ stmt(BPF_ALU | BPF_AND | BPF_K, wire::NIBBLE_MASK),
        /* 4 */ jump(BPF_JMP | BPF_JEQ | BPF_K, wire::PTP_VERSION, 0, 18),
        // messageLength within the bytes the relay would have: at most
        // `receive_size`, at most what arrived.
        /* 5 */ stmt(BPF_LD | BPF_H | BPF_ABS, UDP_HEADER + LENGTH),
        /* 6 */ jump(BPF_JMP | BPF_JGT | BPF_K, receive_size, 16, 0),
        /* 7 */ stmt(BPF_ALU | BPF_ADD | BPF_K, UDP_HEADER),
        /* 8 */ stmt(BPF_MISC | BPF_TAX, 0),
        /* 9 */ stmt(BPF_LD | BPF_W | BPF_LEN, 0),
        /* 10 */ jump(BPF_JMP | BPF_JGE | BPF_X, 0, 0, 12),
        // The type, from the lower nibble of byte 0.
        /* 11 */ stmt(BPF_LD | BPF_B | BPF_ABS, UDP_HEADER + TYPE),
        /* 12 */ stmt(BPF_ALU | BPF_AND | BPF_K, wire::NIBBLE_MASK),
        /* 13 */ jump(BPF_JMP | BPF_JEQ | BPF_K, wire::DELAY_REQ, 0, 2),
        // DELAY_REQ: dropped when its body is there.
        /* 14 */ stmt(BPF_LD | BPF_W | BPF_LEN, 0),
        /* 15 */ jump(BPF_JMP | BPF_JGE | BPF_K, UDP_HEADER + DELAY_REQ_SIZE, 8, 7),
        // DELAY_RESP: dropped when its body is there and the requesting
        // clock identity differs in either half.
        /* 16 */ jump(BPF_JMP | BPF_JEQ | BPF_K, wire::DELAY_RESP, 0, 6),
        /* 17 */ stmt(BPF_LD | BPF_W | BPF_LEN, 0),
        /* 18 */ jump(BPF_JMP | BPF_JGE | BPF_K, UDP_HEADER + DELAY_RESP_SIZE, 0, 4),
        /* 19 */ stmt(BPF_LD | BPF_W | BPF_ABS, UDP_HEADER + REQUESTING_IDENTITY),
        /* 20 */ jump(BPF_JMP | BPF_JEQ | BPF_K, high, 0, 3),
        /* 21 */ stmt(BPF_LD | BPF_W | BPF_ABS, UDP_HEADER + REQUESTING_IDENTITY + 4),  // the low half
        /* 22 */ jump(BPF_JMP | BPF_JEQ | BPF_K, low, 0, 1),
        /* 23 */ stmt(BPF_RET | BPF_K, KEEP),
        /* 24 */ stmt(BPF_RET | BPF_K, DROP),
    }};
}

std::expected<void, IoError> attach(int fd, const Program& program) {
    // The kernel copies the program; it only reads through this pointer.
    sock_fprog fprog{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return {};
}

}  // namespace mivo_ptp_helper::bpf_filter
