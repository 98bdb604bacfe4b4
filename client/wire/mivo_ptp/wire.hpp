// The wire, defined once: the bytes that the helper, the client library, the
// monitor, the fuzz targets and the tests must agree on. On the network side
// PTP version 2 (IEEE 1588-2008) over UDP/IPv4: ports, groups, message types,
// the common header's offsets, the body fields the relay and its kernel
// filter read, and message sizes. On the channel side the frames between the
// helper and its main process: type codes, header and body sizes, buffers.
//
// Only plain constants, so that the helper (which links nothing of the
// client) includes this file alone, and every other header names its own
// constants from these values. Offsets are from the first byte of the PTP
// message (or of a frame's body); every multi-byte field is big-endian.
// Values are derived from one another where the layout derives them, so
// that each number is written once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivo_ptp::wire {

// ---- PTP over UDP/IPv4 ----

inline constexpr std::uint16_t EVENT_PORT = 319;
inline constexpr std::uint16_t GENERAL_PORT = 320;
// Groups as 32-bit numbers, first octet in the top byte.
inline constexpr std::uint32_t PRIMARY_GROUP = 0xE000'0181;  // 224.0.1.129, all but peer delay
inline constexpr std::uint32_t PDELAY_GROUP = 0xE000'006B;   // 224.0.0.107, peer delay only
// A socket filter sees the UDP header in front of the PTP message.
inline constexpr std::size_t UDP_HEADER_SIZE = 8;

// messageType, the lower nibble of byte 0; 4 to 7 and 14, 15 are reserved.
inline constexpr std::uint8_t SYNC = 0;
inline constexpr std::uint8_t DELAY_REQ = 1;
inline constexpr std::uint8_t PDELAY_REQ = 2;
inline constexpr std::uint8_t PDELAY_RESP = 3;
inline constexpr std::uint8_t FOLLOW_UP = 8;
inline constexpr std::uint8_t DELAY_RESP = 9;
inline constexpr std::uint8_t PDELAY_RESP_FOLLOW_UP = 10;
inline constexpr std::uint8_t ANNOUNCE = 11;
inline constexpr std::uint8_t SIGNALING = 12;
inline constexpr std::uint8_t MANAGEMENT = 13;
inline constexpr std::uint8_t MESSAGE_TYPE_COUNT = 16;

inline constexpr std::uint8_t PTP_VERSION = 2;
// messageType and versionPTP are the lower nibbles of bytes 0 and 1; the
// upper nibble of byte 0 is transportSpecific.
inline constexpr std::uint8_t NIBBLE_MASK = 0x0F;
inline constexpr unsigned TRANSPORT_SPECIFIC_SHIFT = 4;

// flagField bits.
inline constexpr std::uint16_t FLAG_TWO_STEP = 0x0200;
inline constexpr std::uint16_t FLAG_UNICAST = 0x0400;
// flagField bits of an ANNOUNCE (the field's second octet).
inline constexpr std::uint16_t FLAG_LEAP_61 = 0x0001;
inline constexpr std::uint16_t FLAG_LEAP_59 = 0x0002;
inline constexpr std::uint16_t FLAG_UTC_OFFSET_VALID = 0x0004;
inline constexpr std::uint16_t FLAG_PTP_TIMESCALE = 0x0008;

inline constexpr std::size_t CLOCK_IDENTITY_SIZE = 8;
inline constexpr std::size_t PORT_IDENTITY_SIZE = CLOCK_IDENTITY_SIZE + 2;
inline constexpr std::size_t TIMESTAMP_SIZE = 10;  // u48 seconds, u32 nanoseconds

// The common header.
inline constexpr std::size_t MESSAGE_TYPE_AT = 0;
inline constexpr std::size_t VERSION_AT = 1;
inline constexpr std::size_t MESSAGE_LENGTH_AT = 2;
inline constexpr std::size_t DOMAIN_NUMBER_AT = 4;
inline constexpr std::size_t FLAG_FIELD_AT = 6;
inline constexpr std::size_t CORRECTION_FIELD_AT = 8;
inline constexpr std::size_t SOURCE_PORT_IDENTITY_AT = 20;
inline constexpr std::size_t SEQUENCE_ID_AT = SOURCE_PORT_IDENTITY_AT + PORT_IDENTITY_SIZE;
inline constexpr std::size_t CONTROL_FIELD_AT = SEQUENCE_ID_AT + 2;
inline constexpr std::size_t LOG_MESSAGE_INTERVAL_AT = CONTROL_FIELD_AT + 1;
inline constexpr std::size_t PTP_HEADER_SIZE = LOG_MESSAGE_INTERVAL_AT + 1;  // 34
/// logMessageInterval 0x7F: the sender names no interval.
inline constexpr std::int8_t LOG_INTERVAL_UNSET = 0x7F;

// Bodies. Every timestamped message starts its body with the timestamp
// (origin, precise origin, receive or request receipt timestamp); a
// DELAY_RESP and the peer-delay responses follow it with the requesting port
// identity, which the kernel filter compares with the helper's own.
inline constexpr std::size_t TIMESTAMP_AT = PTP_HEADER_SIZE;
inline constexpr std::size_t REQUESTING_PORT_IDENTITY_AT = TIMESTAMP_AT + TIMESTAMP_SIZE;  // 44
inline constexpr std::size_t SYNC_SIZE = TIMESTAMP_AT + TIMESTAMP_SIZE;
inline constexpr std::size_t DELAY_REQ_SIZE = SYNC_SIZE;
inline constexpr std::size_t FOLLOW_UP_SIZE = SYNC_SIZE;
inline constexpr std::size_t DELAY_RESP_SIZE = REQUESTING_PORT_IDENTITY_AT + PORT_IDENTITY_SIZE;  // 54
// A PDELAY_REQ reserves ten bytes after its timestamp, so all three
// peer-delay messages have one size.
inline constexpr std::size_t PDELAY_REQ_SIZE = DELAY_RESP_SIZE;
inline constexpr std::size_t PDELAY_RESP_SIZE = DELAY_RESP_SIZE;
inline constexpr std::size_t PDELAY_RESP_FOLLOW_UP_SIZE = DELAY_RESP_SIZE;

// ANNOUNCE, after its origin timestamp.
inline constexpr std::size_t CURRENT_UTC_OFFSET_AT = TIMESTAMP_AT + TIMESTAMP_SIZE;
inline constexpr std::size_t GRANDMASTER_PRIORITY_1_AT = CURRENT_UTC_OFFSET_AT + 3;  // after 1 reserved
inline constexpr std::size_t GRANDMASTER_CLOCK_QUALITY_AT = GRANDMASTER_PRIORITY_1_AT + 1;
inline constexpr std::size_t GRANDMASTER_PRIORITY_2_AT = GRANDMASTER_CLOCK_QUALITY_AT + 4;
inline constexpr std::size_t GRANDMASTER_IDENTITY_AT = GRANDMASTER_PRIORITY_2_AT + 1;
inline constexpr std::size_t STEPS_REMOVED_AT = GRANDMASTER_IDENTITY_AT + CLOCK_IDENTITY_SIZE;
inline constexpr std::size_t TIME_SOURCE_AT = STEPS_REMOVED_AT + 2;
inline constexpr std::size_t ANNOUNCE_SIZE = TIME_SOURCE_AT + 1;  // 64

// ---- The channel between the helper and its main process ----

// Frame type codes; 8 to 255 are not used. 4 to 7 belong to the helper's
// --unicast only: EVENT_FROM/GENERAL_FROM replace EVENT/GENERAL from the
// helper, EVENT_TO/GENERAL_TO come from the main process besides them.
inline constexpr std::uint8_t FRAME_EVENT = 0;
inline constexpr std::uint8_t FRAME_GENERAL = 1;
inline constexpr std::uint8_t FRAME_CLOCK_ID = 2;
inline constexpr std::uint8_t FRAME_SEND_TIME_ACK = 3;
inline constexpr std::uint8_t FRAME_EVENT_FROM = 4;
inline constexpr std::uint8_t FRAME_GENERAL_FROM = 5;
inline constexpr std::uint8_t FRAME_EVENT_TO = 6;
inline constexpr std::uint8_t FRAME_GENERAL_TO = 7;

// Every frame: u16 body size, u8 type, then the body.
inline constexpr std::size_t FRAME_HEADER_SIZE = 3;
// EVENT/GENERAL body: u8 interface_index, u64 timestamp, the PTP message.
inline constexpr std::size_t PACKET_INTERFACE_INDEX_AT = 0;
inline constexpr std::size_t PACKET_TIMESTAMP_AT = 1;
inline constexpr std::size_t PACKET_FIELDS_SIZE = PACKET_TIMESTAMP_AT + 8;
inline constexpr std::size_t PACKET_FRAME_HEAD_SIZE = FRAME_HEADER_SIZE + PACKET_FIELDS_SIZE;
// The least EVENT/GENERAL body the helper takes: the fields and a header.
inline constexpr std::size_t MIN_PACKET_BODY_SIZE = PACKET_FIELDS_SIZE + PTP_HEADER_SIZE;
// EVENT_FROM/GENERAL_FROM body: the EVENT/GENERAL fields, u32 source_ipv4
// (first octet first), u8 flags, the PTP message.
inline constexpr std::size_t FROM_SOURCE_AT = PACKET_FIELDS_SIZE;
inline constexpr std::size_t FROM_FLAGS_AT = FROM_SOURCE_AT + 4;
inline constexpr std::size_t FROM_FIELDS_SIZE = FROM_FLAGS_AT + 1;
inline constexpr std::size_t FROM_FRAME_HEAD_SIZE = FRAME_HEADER_SIZE + FROM_FIELDS_SIZE;
// flags bit 0: the datagram was sent to the helper's own address, not to a
// group or a broadcast address. The other bits are 0.
inline constexpr std::uint8_t FROM_FLAG_UNICAST = 0x01;
// EVENT_TO/GENERAL_TO body: the EVENT/GENERAL fields, u32 destination_ipv4,
// the PTP message.
inline constexpr std::size_t TO_DESTINATION_AT = PACKET_FIELDS_SIZE;
inline constexpr std::size_t TO_FIELDS_SIZE = TO_DESTINATION_AT + 4;
inline constexpr std::size_t MIN_TO_BODY_SIZE = TO_FIELDS_SIZE + PTP_HEADER_SIZE;
// The send_time of the SEND_TIME_ACK that answers a refused unicast send:
// no monotonic reading after the helper started is 0.
inline constexpr std::uint64_t REFUSED_SEND_TIME = 0;
// CLOCK_ID body: the helper's clock identity.
inline constexpr std::size_t CLOCK_ID_BODY_SIZE = CLOCK_IDENTITY_SIZE;
inline constexpr std::size_t CLOCK_ID_FRAME_SIZE = FRAME_HEADER_SIZE + CLOCK_ID_BODY_SIZE;
// SEND_TIME_ACK body: u64 send_time, u8 message_type, u8 domain_number,
// u16 sequence_id.
inline constexpr std::size_t ACK_MESSAGE_TYPE_AT = 8;
inline constexpr std::size_t ACK_DOMAIN_NUMBER_AT = ACK_MESSAGE_TYPE_AT + 1;
inline constexpr std::size_t ACK_SEQUENCE_ID_AT = ACK_DOMAIN_NUMBER_AT + 1;
inline constexpr std::size_t SEND_TIME_ACK_BODY_SIZE = ACK_SEQUENCE_ID_AT + 2;
inline constexpr std::size_t SEND_TIME_ACK_FRAME_SIZE = FRAME_HEADER_SIZE + SEND_TIME_ACK_BODY_SIZE;

// The helper's receive buffer: no forwarded PTP message is longer.
inline constexpr std::size_t SOCKET_BUFFER_SIZE = 8192;
// The helper's frame buffer, also the largest body it takes on stdin.
inline constexpr std::size_t STDIO_BUFFER_SIZE = SOCKET_BUFFER_SIZE + PACKET_FRAME_HEAD_SIZE;

}  // namespace mivo_ptp::wire
