// Byte cursors and the PTP message parser.
//
// The parser validates every length before it reads, in a fixed order:
// header size, version, messageLength, then the body the type needs. The
// reads themselves go through the checked cursor all the same, so that a
// mistake in those checks shows up as an error and never as a read outside
// the buffer.
#include "parse.hpp"

#include <bit>
#include <cstring>

namespace mivo_ptp_helper::parse {

std::expected<void, IoError> InputCursor::short_read() {
    view_ = view_.last(0);
    return std::unexpected(IoError::other("failed to fill whole buffer"));
}

std::expected<void, IoError> OutputCursor::short_write(std::span<const std::uint8_t> bytes) {
    std::size_t n = view_.size();
    std::memcpy(view_.data(), bytes.data(), n);
    view_ = view_.subspan(n);
    return std::unexpected(IoError::other("failed to write whole buffer"));
}

namespace {

namespace wire = mivo_ptp::wire;

constexpr std::size_t HEADER_SIZE = wire::PTP_HEADER_SIZE;
constexpr std::uint8_t SUPPORTED_VERSION = wire::PTP_VERSION;

// Reads fields one after another through the cursor's view and keeps the
// first failure, so that a message is built in wire order without a check
// after every field. A read past the end behaves as the cursor's readers do
// (the view is emptied, "failed to fill whole buffer"); each read is a length
// check and a big-endian load, cheap enough for the per-datagram path.
class FieldReader {
public:
    explicit FieldReader(std::span<const std::uint8_t> data) : cursor_(data) {}

    std::uint8_t u8() { return take<std::uint8_t>(); }
    std::int8_t i8() { return take<std::int8_t>(); }
    std::uint16_t u16() { return take<std::uint16_t>(); }
    std::int16_t i16() { return take<std::int16_t>(); }
    std::uint32_t u32() { return take<std::uint32_t>(); }
    std::uint64_t u64() { return take<std::uint64_t>(); }
    std::int64_t i64() { return take<std::int64_t>(); }
    void skip(std::size_t n) { cursor_.skip(n); }

    // A 48-bit secondsField as a 32-bit and a 16-bit read, then nanoseconds.
    PtpTimestamp timestamp() {
        std::uint64_t high = u32();
        std::uint64_t low = u16();
        return PtpTimestamp{(high << 16) | low, u32()};
    }
    PtpClockIdentity port_identity() {
        std::uint64_t clock = u64();
        return PtpClockIdentity{clock, u16()};
    }

    bool failed() const { return failed_; }

private:
    template <typename T>
    T take() {
        using U = std::make_unsigned_t<T>;
        std::span<const std::uint8_t> v = cursor_.view();
        if (v.size() < sizeof(T)) [[unlikely]] {
            cursor_.skip(v.size());
            failed_ = true;
            return T{};
        }
        U value;
        std::memcpy(&value, v.data(), sizeof(T));
        if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) {
            value = std::byteswap(value);
        }
        cursor_.skip(sizeof(T));
        return static_cast<T>(value);
    }

    InputCursor cursor_;
    bool failed_ = false;
};

PtpMessagePayload read_sync(FieldReader& r) { return Sync{r.timestamp()}; }
PtpMessagePayload read_delay_req(FieldReader& r) { return DelayReq{r.timestamp()}; }
PtpMessagePayload read_follow_up(FieldReader& r) { return FollowUp{r.timestamp()}; }

PtpMessagePayload read_delay_resp(FieldReader& r) {
    DelayResp d;
    d.receive_timestamp = r.timestamp();
    d.requesting_port_identity = r.port_identity();
    return d;
}

PtpMessagePayload read_announce(FieldReader& r) {
    Announce a;
    a.origin_timestamp = r.timestamp();
    a.current_utc_offset = r.i16();
    r.skip(1);  // reserved
    a.grandmaster_priority_1 = r.u8();
    a.grandmaster_clock_quality.clock_class = r.u8();
    a.grandmaster_clock_quality.clock_accuracy = r.u8();
    a.grandmaster_clock_quality.offset_scaled_log_variance = r.u16();
    a.grandmaster_priority_2 = r.u8();
    a.grandmaster_identity = r.u64();
    a.steps_removed = r.u16();
    a.time_source = r.u8();
    return a;
}

// The message types whose body is read: their name in messages, the least
// number of bytes after the header, and the body reader.
struct BodyKind {
    PtpMessageType type;
    std::string_view name;
    std::size_t min_body;
    PtpMessagePayload (*read)(FieldReader&);
};

constexpr std::array<BodyKind, 5> BODY_KINDS = {{
    {PtpMessageType::SYNC, "SYNC", wire::SYNC_SIZE - HEADER_SIZE, read_sync},
    {PtpMessageType::DELAY_REQ, "DELAY_REQ", wire::DELAY_REQ_SIZE - HEADER_SIZE, read_delay_req},
    {PtpMessageType::FOLLOW_UP, "FOLLOW_UP", wire::FOLLOW_UP_SIZE - HEADER_SIZE, read_follow_up},
    {PtpMessageType::DELAY_RESP, "DELAY_RESP", wire::DELAY_RESP_SIZE - HEADER_SIZE, read_delay_resp},
    {PtpMessageType::ANNOUNCE, "ANNOUNCE", wire::ANNOUNCE_SIZE - HEADER_SIZE, read_announce},
}};

const BodyKind* find_body_kind(PtpMessageType type) {
    for (const BodyKind& k : BODY_KINDS) {
        if (k.type == type) {
            return &k;
        }
    }
    return nullptr;
}

// Bytes 4 to 33, after the three validated leading fields.
void read_header_fields(FieldReader& r, PtpMessage& m) {
    m.domain_number = r.u8();
    r.skip(1);  // reserved
    m.flag_field = r.u16();
    m.correction_field = r.i64();
    r.skip(4);  // reserved
    m.source_port_identity = r.port_identity();
    m.sequence_id = r.u16();
    m.control_field = r.u8();
    m.log_message_interval = r.i8();
}

}  // namespace

std::expected<PtpMessage, IoError> PtpMessage::parse(std::span<const std::uint8_t> data) {
    const std::size_t len = data.size();
    if (len < HEADER_SIZE) {
        return std::unexpected(IoError::format("Too short PTP message {} < {}", len, HEADER_SIZE));
    }
    FieldReader r(data);
    PtpMessage m;
    std::uint8_t first = r.u8();
    m.transport_specific = static_cast<std::uint8_t>(first >> wire::TRANSPORT_SPECIFIC_SHIFT);
    m.message_type = PtpMessageType(static_cast<std::uint8_t>(first & wire::NIBBLE_MASK));
    // The upper four bits of byte 1 are reserved (minorVersionPTP in later
    // revisions) and deliberately not looked at.
    m.version_ptp = static_cast<std::uint8_t>(r.u8() & wire::NIBBLE_MASK);
    if (m.version_ptp != SUPPORTED_VERSION) {
        return std::unexpected(IoError::format("Unsupported PTP version {}", m.version_ptp));
    }
    // messageLength only guards against a truncated datagram; the body
    // checks below go by the buffer's own length.
    std::uint16_t message_length = r.u16();
    if (len < message_length) {
        return std::unexpected(IoError::format("Too short PTP message {} < {}", len, message_length));
    }
    read_header_fields(r, m);

    const std::size_t rest = len - HEADER_SIZE;
    if (const BodyKind* kind = find_body_kind(m.message_type)) {
        if (rest < kind->min_body) {
            return std::unexpected(
                IoError::format("Too short PTP {} message {} < {}", kind->name, rest, kind->min_body));
        }
        m.message_payload = kind->read(r);
    } else {
        m.message_payload = Other{m.message_type.value};
    }
    if (r.failed()) {
        return std::unexpected(IoError::other("failed to fill whole buffer"));
    }
    return m;
}

}  // namespace mivo_ptp_helper::parse
