// Assembling frames for standard output and reading frames from standard
// input, with the channel's checks in their order.
#include "frame.hpp"

#include "log.hpp"
#include "panic.hpp"
#include "parse.hpp"

namespace mivo_ptp_helper {

namespace {

using parse::InputCursor;
using parse::OutputCursor;

// Guards one assembly: every field must fit its region, and the region must
// be filled exactly.
class FrameAssembly {
public:
    // Cursor and region cover the same bytes, so what the cursor writes is what `finish` hands
    // back. The region must already have the frame's exact length, because `finish` measures
    // against its end and not against a larger buffer behind it.
    FrameAssembly(std::span<std::uint8_t> region, const char* too_small, const char* too_big)
        : region_(region), cursor_(region), too_small_(too_small), too_big_(too_big) {}

    // A template, so the result of any cursor write fits; it is tested for success alone, and the
    // write's own error gives way to the fixed text.
    template <typename R>
    void check(R&& r) {
        if (!r) {
            fatal(too_small_);
        }
    }
    // The writers return the assembly so that calls chain, and the order of the chain is the byte
    // order on the wire. Multi-byte numbers go out big-endian.
    FrameAssembly& u8(std::uint8_t v) { check(cursor_.write_u8(v)); return *this; }
    FrameAssembly& u16(std::uint16_t v) { check(cursor_.write_u16be(v)); return *this; }
    FrameAssembly& u64(std::uint64_t v) { check(cursor_.write_u64be(v)); return *this; }
    FrameAssembly& bytes(std::span<const std::uint8_t> b) { check(cursor_.write_all(b)); return *this; }

    std::span<const std::uint8_t> finish() {
        // Bytes left over would go out as part of the frame although no field wrote them, and the
        // reader would take them for content.
        if (cursor_.remaining() != 0) {
            fatal(too_big_);
        }
        return region_;
    }

private:
    std::span<std::uint8_t> region_;
    OutputCursor cursor_;
    const char* too_small_;
    const char* too_big_;
};

// Cuts the caller's buffer down to the frame's length. A larger buffer is fine; a smaller one ends
// here, before `first` could reach past its end.
std::span<std::uint8_t> region(std::span<std::uint8_t> buffer, std::size_t len, const char* too_small) {
    if (buffer.size() < len) {
        fatal(too_small);
    }
    return buffer.first(len);
}

// Size, type, position and receive time of an EVENT or GENERAL frame.
FrameAssembly& packet_head(FrameAssembly& f, io::SocketType socket_type, std::uint8_t interface_index,
                           std::uint64_t timestamp, std::size_t datagram_size) {
    // Whatever is not the event socket counts as general.
    FrameType type = socket_type == io::SocketType::EventSocket ? FrameType::EVENT : FrameType::GENERAL;
    // The size field counts the body without the 3-byte header: 9 bytes of fields plus the
    // datagram. A 44-byte datagram gives 53, written as 0x00 0x35. The caller must keep the sum
    // within 16 bits, since the cast drops higher bits.
    return f.u16(static_cast<std::uint16_t>(PACKET_FIELDS_SIZE + datagram_size))
        .u8(static_cast<std::uint8_t>(type))
        .u8(interface_index)
        .u64(timestamp);
}

}  // namespace

std::span<const std::uint8_t> assemble_clock_id_frame(std::span<std::uint8_t> buffer,
                                                      const ClockIdentity& identity) {
    const char* small = "Too small clock ID buffer";
    FrameAssembly f(region(buffer, CLOCK_ID_FRAME_SIZE, small), small, "Too big clock ID buffer");
    // The size is that of the identity alone, 8 bytes, so the whole frame takes 3 + 8 = 11.
    f.u16(static_cast<std::uint16_t>(identity.size()))
        .u8(static_cast<std::uint8_t>(FrameType::CLOCK_ID))
        .bytes(identity);
    return f.finish();
}

std::span<const std::uint8_t> assemble_packet_frame(std::span<std::uint8_t> buffer,
                                                    io::SocketType socket_type,
                                                    std::uint8_t interface_index,
                                                    std::uint64_t timestamp,
                                                    std::span<const std::uint8_t> datagram) {
    const char* small = "Too small stdout buffer";
    // Header, fields and datagram together: 3 + 9 + 44 = 56 bytes for a 44-byte datagram.
    std::size_t len = FRAME_HEADER_SIZE + PACKET_FIELDS_SIZE + datagram.size();
    FrameAssembly f(region(buffer, len, small), small, "Too big stdout buffer");
    // `packet_head` returns the same assembly, so the datagram lands directly behind the fields
    // and fills the region to its end.
    packet_head(f, socket_type, interface_index, timestamp, datagram.size()).bytes(datagram);
    return f.finish();
}

std::span<const std::uint8_t> assemble_packet_frame_head(std::span<std::uint8_t, PACKET_FRAME_HEAD_SIZE> buffer,
                                                         io::SocketType socket_type,
                                                         std::uint8_t interface_index,
                                                         std::uint64_t timestamp,
                                                         std::size_t datagram_size) {
    // The datagram is not copied here, so no write can notice that it is too long. Its length has
    // to be checked before it is narrowed into the size field.
    if (datagram_size > SOCKET_BUFFER_SIZE) {
        fatal("Too big stdout buffer");
    }
    FrameAssembly f(buffer, "Too small stdout buffer", "Too big stdout buffer");
    packet_head(f, socket_type, interface_index, timestamp, datagram_size);
    // Covers the 12 head bytes, while the size field already counts the datagram. The caller must
    // send exactly `datagram_size` bytes right after it, or the reader loses the start of the next
    // frame.
    return f.finish();
}

std::span<const std::uint8_t> assemble_from_frame_head(std::span<std::uint8_t, FROM_FRAME_HEAD_SIZE> buffer,
                                                       io::SocketType socket_type, std::uint8_t interface_index,
                                                       std::uint64_t timestamp, net::Ipv4Addr source,
                                                       std::uint8_t flags, std::size_t datagram_size) {
    // As for the plain head, the datagram's length appears only in the size field and needs its
    // own check.
    if (datagram_size > SOCKET_BUFFER_SIZE) {
        fatal("Too big stdout buffer");
    }
    FrameType type = socket_type == io::SocketType::EventSocket ? FrameType::EVENT_FROM : FrameType::GENERAL_FROM;
    FrameAssembly f(buffer, "Too small stdout buffer", "Too big stdout buffer");
    // The fields take 1 + 8 + 4 + 1 = 14 bytes, so a 44-byte datagram gives a size of 58. The
    // address is written as its octets in stored order, without a byte swap.
    f.u16(static_cast<std::uint16_t>(FROM_FIELDS_SIZE + datagram_size))
        .u8(static_cast<std::uint8_t>(type))
        .u8(interface_index)
        .u64(timestamp)
        .bytes(source.octets)
        .u8(flags);
    return f.finish();
}

std::span<const std::uint8_t> assemble_send_time_ack_frame(std::span<std::uint8_t> buffer,
                                                           std::uint64_t send_time,
                                                           std::uint8_t message_type,
                                                           std::uint8_t domain_number,
                                                           std::uint16_t sequence_id) {
    const char* small = "Too small stdout buffer";
    FrameAssembly f(region(buffer, SEND_TIME_ACK_FRAME_SIZE, small), small, "Too big stdout buffer");
    // The body has a fixed length, 8 + 1 + 1 + 2 = 12 bytes, so its size is the frame size less
    // the header.
    f.u16(SEND_TIME_ACK_FRAME_SIZE - FRAME_HEADER_SIZE)
        .u8(static_cast<std::uint8_t>(FrameType::SEND_TIME_ACK))
        .u64(send_time)
        .u8(message_type)
        .u8(domain_number)
        .u16(sequence_id);
    return f.finish();
}

Result<std::optional<StdinFrame>> read_stdin_frame(const io::imp::Stdin& in,
                                                   std::span<std::uint8_t, STDIO_BUFFER_SIZE> buffer,
                                                   std::size_t interface_count, bool unicast) {
    Result<void> header = context(io::read_exact(in, buffer.first(FRAME_HEADER_SIZE)),
                                  "Failed reading packet header from stdin");
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }
    // Size and type are copied out now because the body read reuses these bytes. The first byte is
    // the high one: 0x00 0x35 is 53.
    std::uint16_t size = static_cast<std::uint16_t>((buffer[0] << 8) | buffer[1]);
    std::uint8_t type = buffer[2];
    // An error and not a dropped frame: the body does not fit the buffer, so it is not read, and
    // the next header could not be found. The check also keeps `first(size)` below within the
    // buffer.
    if (size > MAX_STDIN_BODY_SIZE) {
        return std::unexpected(Error::new_(fmt::format("Invalid packet size on stdin {}", size)));
    }
    // The body overwrites the header at the start of the buffer.
    Result<void> body = context(io::read_exact(in, buffer.first(size)), "Failed reading packet body from stdin");
    if (!body) {
        return std::unexpected(std::move(body.error()));
    }
    // The type is judged after the body has been read, so a dropped frame leaves the stream at the
    // next header.
    const bool plain = type == static_cast<std::uint8_t>(FrameType::EVENT) ||
                       type == static_cast<std::uint8_t>(FrameType::GENERAL);
    const bool addressed = unicast && (type == static_cast<std::uint8_t>(FrameType::EVENT_TO) ||
                                       type == static_cast<std::uint8_t>(FrameType::GENERAL_TO));
    // Judged before the minimum size: an unknown type with a 2-byte body is dropped with a
    // warning, while an EVENT with the same body is an error.
    if (!plain && !addressed) {
        MIVO_LOG(Warn, "Unexpected stdin message type {}", type);
        return std::nullopt;
    }
    // From here on the fixed fields are known to be present, so the cursor reads below cannot run
    // short and the subtraction at the end cannot wrap.
    if (size < (addressed ? MIN_STDIN_TO_BODY_SIZE : MIN_STDIN_PACKET_BODY_SIZE)) {
        return std::unexpected(Error::new_("Invalid packet body size"));
    }
    InputCursor cursor(std::span<const std::uint8_t>(buffer.first(size)));
    std::expected<std::uint8_t, IoError> index = cursor.read_u8();
    // Unreachable after the size check unless the constants disagree with the fields read here,
    // hence fatal and not an input error.
    if (!index) {
        fatal("Too small stdin buffer");
    }
    // Positions count from 0: with two interfaces 0 and 1 pass and 2 is dropped. The body is
    // already consumed, so reading can go on with the next frame.
    if (*index >= interface_count) {
        MIVO_LOG(Warn, "Unexpected stdin message interface index {}", *index);
        return std::nullopt;
    }
    std::expected<std::uint64_t, IoError> timestamp = cursor.read_u64be();
    if (!timestamp) {
        fatal("Too small stdin buffer");
    }
    std::optional<net::Ipv4Addr> destination;
    // The address sits between timestamp and message, so it is read at this point; for a plain
    // frame the optional stays empty.
    if (addressed) {
        net::Ipv4Addr to{};
        if (!cursor.read_exact(to.octets)) {
            fatal("Too small stdin buffer");
        }
        destination = to;
    }
    // The message starts behind 9 bytes of fields, or 13 with a destination address.
    const std::size_t fields = addressed ? TO_FIELDS_SIZE : PACKET_FIELDS_SIZE;
    // The message is what remains of the body: a plain body of 53 bytes leaves 44 from offset 9.
    // It is a view into `buffer`, so the next read into that buffer overwrites it.
    return StdinFrame{static_cast<FrameType>(type), size, *index, *timestamp,
                      std::span<const std::uint8_t>(buffer.subspan(fields, size - fields)), destination};
}

}  // namespace mivo_ptp_helper
