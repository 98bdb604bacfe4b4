// Test support: PTP datagrams built from zero bytes, and the table of
// datagrams that the parser refuses, with its texts. The parser's tests check
// the texts; the kernel filter's tests check that none of these is dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "mivo_ptp/wire.hpp"

namespace mivo_ptp_helper::testing {

using Bytes = std::vector<std::uint8_t>;

using mivo_ptp::wire::ANNOUNCE;
using mivo_ptp::wire::DELAY_REQ;
using mivo_ptp::wire::DELAY_RESP;
using mivo_ptp::wire::FOLLOW_UP;
using mivo_ptp::wire::SYNC;

// A message of `size` zero bytes with version 2 and the given first byte and
// messageLength (the size itself unless given).
inline Bytes message(std::uint8_t byte0, std::size_t size, std::optional<std::uint16_t> length = std::nullopt) {
    Bytes b(size, 0);
    if (size > 0) b[0] = byte0;
    if (size > 1) b[1] = 0x02;
    std::uint16_t l = length.value_or(static_cast<std::uint16_t>(size));
    if (size > 3) {
        b[2] = static_cast<std::uint8_t>(l >> 8);
        b[3] = static_cast<std::uint8_t>(l);
    }
    return b;
}

inline Bytes with(Bytes b, std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
    return b;
}

struct RejectedDatagram {
    const char* name;
    Bytes bytes;
    std::string want;  // the parser's error text
};

// In the order of the parser's checks.
inline std::vector<RejectedDatagram> rejected_datagrams() {
    return {
        {"empty", {}, "Too short PTP message 0 < 34"},
        {"33 bytes of a valid SYNC start", message(SYNC, 33), "Too short PTP message 33 < 34"},
        {"33 bytes of anything", Bytes(33, 0xFF), "Too short PTP message 33 < 34"},
        {"size before version", with(message(SYNC, 33), 1, {0x01}), "Too short PTP message 33 < 34"},
        {"version 1", with(message(SYNC, 44), 1, {0x01}), "Unsupported PTP version 1"},
        {"version 3", with(message(SYNC, 44), 1, {0x03}), "Unsupported PTP version 3"},
        {"version 0", with(message(SYNC, 44), 1, {0x00}), "Unsupported PTP version 0"},
        {"version 15", with(message(SYNC, 44), 1, {0x0F}), "Unsupported PTP version 15"},
        {"version 1 with upper bits", with(message(SYNC, 44), 1, {0x21}), "Unsupported PTP version 1"},
        {"version before messageLength", with(message(SYNC, 40, 100), 1, {0x01}), "Unsupported PTP version 1"},
        {"messageLength one past the buffer", message(SYNC, 43, 44), "Too short PTP message 43 < 44"},
        {"messageLength read big-endian", message(ANNOUNCE, 64, 0xFF00), "Too short PTP message 64 < 65280"},
        {"messageLength before body", message(SYNC, 34, 44), "Too short PTP message 34 < 44"},
        {"SYNC without body", message(SYNC, 34), "Too short PTP SYNC message 0 < 10"},
        {"SYNC one short", message(SYNC, 43), "Too short PTP SYNC message 9 < 10"},
        {"FOLLOW_UP one short", message(FOLLOW_UP, 43), "Too short PTP FOLLOW_UP message 9 < 10"},
        {"DELAY_REQ without body", message(DELAY_REQ, 34), "Too short PTP DELAY_REQ message 0 < 10"},
        {"DELAY_RESP one short", message(DELAY_RESP, 53), "Too short PTP DELAY_RESP message 19 < 20"},
        {"DELAY_RESP with a timestamp only", message(DELAY_RESP, 44), "Too short PTP DELAY_RESP message 10 < 20"},
        {"ANNOUNCE one short", message(ANNOUNCE, 63), "Too short PTP ANNOUNCE message 29 < 30"},
        {"ANNOUNCE with messageLength 0", message(ANNOUNCE, 44, 0), "Too short PTP ANNOUNCE message 10 < 30"},
        {"type from the lower nibble only", message(0xF0, 34), "Too short PTP SYNC message 0 < 10"},
    };
}

}  // namespace mivo_ptp_helper::testing
