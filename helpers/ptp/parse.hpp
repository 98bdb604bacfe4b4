// The PTP message codec: big-endian readers and writers over byte cursors,
// the parser of PTP version 2 messages, and the multi-line diagnostic dump of
// a parsed message.
//
// The parser reads the common header and, for SYNC, DELAY_REQ, FOLLOW_UP,
// DELAY_RESP and ANNOUNCE, the fixed part of the body; it checks only what
// the relay depends on (length, version) and copies every other field as it
// is. A parsed message owns its data, so the receive buffer can be reused at
// once. Nothing here allocates: errors carry their text inline and the dump
// writes straight into the formatter's output.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "error.hpp"
#include "format.hpp"
#include "mivo_ptp/wire.hpp"

namespace mivo_ptp_helper::parse {

// Big-endian readers over any source that offers
// `std::expected<void, IoError> read_exact(std::span<std::uint8_t>)`.
template <typename Source>
class ReadBytesBEExt {
public:
    std::expected<std::uint8_t, IoError> read_u8() { return read_be<std::uint8_t>(); }
    std::expected<std::int8_t, IoError> read_i8() { return read_be<std::int8_t>(); }
    std::expected<std::uint16_t, IoError> read_u16be() { return read_be<std::uint16_t>(); }
    std::expected<std::int16_t, IoError> read_i16be() { return read_be<std::int16_t>(); }
    std::expected<std::uint32_t, IoError> read_u32be() { return read_be<std::uint32_t>(); }
    std::expected<std::uint64_t, IoError> read_u64be() { return read_be<std::uint64_t>(); }
    std::expected<std::int64_t, IoError> read_i64be() { return read_be<std::int64_t>(); }

private:
    template <typename T>
    std::expected<T, IoError> read_be() {
        using U = std::make_unsigned_t<T>;
        std::array<std::uint8_t, sizeof(T)> bytes{};
        std::expected<void, IoError> r = static_cast<Source&>(*this).read_exact(bytes);
        if (!r) {
            return std::unexpected(r.error());
        }
        U value;
        std::memcpy(&value, bytes.data(), sizeof(T));
        if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) {
            value = std::byteswap(value);
        }
        // Two's complement: the same bits taken as signed.
        return static_cast<T>(value);
    }
};

// Big-endian writers over any sink that offers
// `std::expected<void, IoError> write_all(std::span<const std::uint8_t>)`.
template <typename Sink>
class WriteBytesBEExt {
public:
    std::expected<void, IoError> write_u8(std::uint8_t v) { return write_be(v); }
    std::expected<void, IoError> write_u16be(std::uint16_t v) { return write_be(v); }
    std::expected<void, IoError> write_u64be(std::uint64_t v) { return write_be(v); }

private:
    template <typename T>
    std::expected<void, IoError> write_be(T value) {
        if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) {
            value = std::byteswap(value);
        }
        std::array<std::uint8_t, sizeof(T)> bytes;
        std::memcpy(bytes.data(), &value, sizeof(T));
        return static_cast<Sink&>(*this).write_all(bytes);
    }
};

// A read-only view over bytes the caller owns. Reads take bytes from the
// front and shrink the view; keep the cursor in a variable so that successive
// reads continue where the last one stopped.
class InputCursor : public ReadBytesBEExt<InputCursor> {
public:
    explicit InputCursor(std::span<const std::uint8_t> view) : view_(view) {}

    std::span<const std::uint8_t> view() const { return view_; }

    // Copies the first `out.size()` bytes out, or empties the view and fails
    // with "failed to fill whole buffer" when fewer are left. Inline, so that
    // a fixed-width read compiles to one load and a length check.
    std::expected<void, IoError> read_exact(std::span<std::uint8_t> out) {
        if (view_.size() < out.size()) [[unlikely]] {
            return short_read();
        }
        std::memcpy(out.data(), view_.data(), out.size());
        view_ = view_.subspan(out.size());
        return {};
    }

    // Drops `n` bytes unread (reserved fields); never moves past the end.
    void skip(std::size_t n) { view_ = view_.subspan(std::min(n, view_.size())); }

private:
    [[gnu::cold]] std::expected<void, IoError> short_read();

    std::span<const std::uint8_t> view_;
};

// A writable view over a fixed buffer the caller owns. Writes fill the buffer
// from its front; the cursor never grows it.
class OutputCursor : public WriteBytesBEExt<OutputCursor> {
public:
    explicit OutputCursor(std::span<std::uint8_t> view) : view_(view) {}

    std::span<std::uint8_t> view() const { return view_; }
    std::size_t remaining() const { return view_.size(); }

    // Copies as many bytes as fit; when not all of them do, the view is left
    // empty and the write fails with "failed to write whole buffer".
    std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) {
        if (view_.size() < bytes.size()) [[unlikely]] {
            return short_write(bytes);
        }
        std::memcpy(view_.data(), bytes.data(), bytes.size());
        view_ = view_.subspan(bytes.size());
        return {};
    }

private:
    [[gnu::cold]] std::expected<void, IoError> short_write(std::span<const std::uint8_t> bytes);

    std::span<std::uint8_t> view_;
};

// The 4-bit messageType of a PTP message.
struct PtpMessageType {
    std::uint8_t value = 0;

    constexpr PtpMessageType() = default;
    constexpr explicit PtpMessageType(std::uint8_t v) : value(v) {}
    constexpr explicit operator std::uint8_t() const { return value; }
    constexpr bool operator==(const PtpMessageType&) const = default;

    static const PtpMessageType SYNC;
    static const PtpMessageType DELAY_REQ;
    static const PtpMessageType PDELAY_REQ;
    static const PtpMessageType PDELAY_RESP;
    static const PtpMessageType FOLLOW_UP;
    static const PtpMessageType DELAY_RESP;
    static const PtpMessageType PDELAY_RESP_FOLLOW_UP;
    static const PtpMessageType ANNOUNCE;
};

inline constexpr PtpMessageType PtpMessageType::SYNC{mivo_ptp::wire::SYNC};
inline constexpr PtpMessageType PtpMessageType::DELAY_REQ{mivo_ptp::wire::DELAY_REQ};
inline constexpr PtpMessageType PtpMessageType::PDELAY_REQ{mivo_ptp::wire::PDELAY_REQ};
inline constexpr PtpMessageType PtpMessageType::PDELAY_RESP{mivo_ptp::wire::PDELAY_RESP};
inline constexpr PtpMessageType PtpMessageType::FOLLOW_UP{mivo_ptp::wire::FOLLOW_UP};
inline constexpr PtpMessageType PtpMessageType::DELAY_RESP{mivo_ptp::wire::DELAY_RESP};
inline constexpr PtpMessageType PtpMessageType::PDELAY_RESP_FOLLOW_UP{mivo_ptp::wire::PDELAY_RESP_FOLLOW_UP};
inline constexpr PtpMessageType PtpMessageType::ANNOUNCE{mivo_ptp::wire::ANNOUNCE};

struct PtpTimestamp {
    std::uint64_t seconds_field = 0;  // 48 bits on the wire
    std::uint32_t nanoseconds_field = 0;
    bool operator==(const PtpTimestamp&) const = default;
};

// A whole port identity: the clock identity as one big-endian number and
// the port number.
struct PtpClockIdentity {
    std::uint64_t clock_identity = 0;
    std::uint16_t port_number = 0;
    bool operator==(const PtpClockIdentity&) const = default;
};

struct PtpClockQuality {
    std::uint8_t clock_class = 0;
    std::uint8_t clock_accuracy = 0;
    std::uint16_t offset_scaled_log_variance = 0;
    bool operator==(const PtpClockQuality&) const = default;
};

struct Announce {
    PtpTimestamp origin_timestamp;
    std::int16_t current_utc_offset = 0;
    std::uint8_t grandmaster_priority_1 = 0;
    PtpClockQuality grandmaster_clock_quality;
    std::uint8_t grandmaster_priority_2 = 0;
    std::uint64_t grandmaster_identity = 0;
    std::uint16_t steps_removed = 0;
    std::uint8_t time_source = 0;
    bool operator==(const Announce&) const = default;
};

struct Sync {
    PtpTimestamp origin_timestamp;
    bool operator==(const Sync&) const = default;
};

struct FollowUp {
    PtpTimestamp precise_origin_timestamp;
    bool operator==(const FollowUp&) const = default;
};

struct DelayReq {
    PtpTimestamp origin_timestamp;
    bool operator==(const DelayReq&) const = default;
};

struct DelayResp {
    PtpTimestamp receive_timestamp;
    PtpClockIdentity requesting_port_identity;
    bool operator==(const DelayResp&) const = default;
};

// Any message type whose body the helper does not read; holds its number.
struct Other {
    std::uint8_t value = 0;
    bool operator==(const Other&) const = default;
};

using PtpMessagePayload = std::variant<Announce, Sync, FollowUp, DelayReq, DelayResp, Other>;

struct PtpMessage {
    std::uint8_t transport_specific = 0;
    PtpMessageType message_type;
    std::uint8_t version_ptp = 0;
    std::uint8_t domain_number = 0;
    std::uint16_t flag_field = 0;
    std::int64_t correction_field = 0;
    PtpClockIdentity source_port_identity;
    std::uint16_t sequence_id = 0;
    std::uint8_t control_field = 0;
    std::int8_t log_message_interval = 0;
    PtpMessagePayload message_payload;

    bool operator==(const PtpMessage&) const = default;

    // Parses one whole PTP message. Fails, without side effects, when the
    // buffer is shorter than the header, than messageLength or than the
    // body its type needs, or when the version is not 2.
    static std::expected<PtpMessage, IoError> parse(std::span<const std::uint8_t> data);
};

// Writes the multi-line dump. Every line break arms the indentation of the
// current nesting depth, which is written before the next character, so a
// nested record keeps its own line structure, four blanks deeper per level.
template <typename Out>
class DumpWriter {
public:
    explicit DumpWriter(Out out) : out_(out) {}

    void text(std::string_view s) {
        for (char c : s) {
            if (line_start_ && c != '\n') {
                for (int i = 0; i < depth_ * INDENT; ++i) {
                    *out_++ = ' ';
                }
            }
            line_start_ = c == '\n';
            *out_++ = c;
        }
    }

    template <typename I>
    void number(I v) {
        fmt::format_int digits(v);
        text(std::string_view(digits.data(), digits.size()));
    }

    // `Name {`, one line per field, `}`.
    DumpWriter& begin(std::string_view name) {
        text(name);
        text(" {\n");
        ++depth_;
        return *this;
    }
    template <typename F>
    DumpWriter& field(std::string_view name, const F& value) {
        text(name);
        text(": ");
        if constexpr (std::is_integral_v<F>) {
            number(value);
        } else {
            dump(*this, value);
        }
        text(",\n");
        return *this;
    }
    void end() {
        --depth_;
        text("}");
    }

    // `Name(`, the number on a line of its own, `)`.
    void wrapper(std::string_view name, std::uint8_t n) {
        text(name);
        text("(\n");
        ++depth_;
        number(n);
        text(",\n");
        --depth_;
        text(")");
    }

    Out out() const { return out_; }

private:
    static constexpr int INDENT = 4;
    Out out_;
    int depth_ = 0;
    bool line_start_ = false;
};

template <typename Out>
void dump(DumpWriter<Out>& w, PtpMessageType t) {
    w.wrapper("PtpMessageType", t.value);
}

template <typename Out>
void dump(DumpWriter<Out>& w, const PtpTimestamp& t) {
    w.begin("PtpTimestamp")
        .field("seconds_field", t.seconds_field)
        .field("nanoseconds_field", t.nanoseconds_field)
        .end();
}

template <typename Out>
void dump(DumpWriter<Out>& w, const PtpClockIdentity& c) {
    w.begin("PtpClockIdentity").field("clock_identity", c.clock_identity).field("port_number", c.port_number).end();
}

template <typename Out>
void dump(DumpWriter<Out>& w, const PtpClockQuality& q) {
    w.begin("PtpClockQuality")
        .field("clock_class", q.clock_class)
        .field("clock_accuracy", q.clock_accuracy)
        .field("offset_scaled_log_variance", q.offset_scaled_log_variance)
        .end();
}

template <typename Out>
void dump(DumpWriter<Out>& w, const Announce& a) {
    w.begin("Announce")
        .field("origin_timestamp", a.origin_timestamp)
        .field("current_utc_offset", a.current_utc_offset)
        .field("grandmaster_priority_1", a.grandmaster_priority_1)
        .field("grandmaster_clock_quality", a.grandmaster_clock_quality)
        .field("grandmaster_priority_2", a.grandmaster_priority_2)
        .field("grandmaster_identity", a.grandmaster_identity)
        .field("steps_removed", a.steps_removed)
        .field("time_source", a.time_source)
        .end();
}

template <typename Out>
void dump(DumpWriter<Out>& w, const Sync& s) {
    w.begin("Sync").field("origin_timestamp", s.origin_timestamp).end();
}

template <typename Out>
void dump(DumpWriter<Out>& w, const FollowUp& f) {
    w.begin("FollowUp").field("precise_origin_timestamp", f.precise_origin_timestamp).end();
}

template <typename Out>
void dump(DumpWriter<Out>& w, const DelayReq& d) {
    w.begin("DelayReq").field("origin_timestamp", d.origin_timestamp).end();
}

template <typename Out>
void dump(DumpWriter<Out>& w, const DelayResp& d) {
    w.begin("DelayResp")
        .field("receive_timestamp", d.receive_timestamp)
        .field("requesting_port_identity", d.requesting_port_identity)
        .end();
}

template <typename Out>
void dump(DumpWriter<Out>& w, const Other& o) {
    w.wrapper("Other", o.value);
}

// The payload renders as the variant it holds.
template <typename Out>
void dump(DumpWriter<Out>& w, const PtpMessagePayload& p) {
    std::visit([&w](const auto& v) { dump(w, v); }, p);
}

template <typename Out>
void dump(DumpWriter<Out>& w, const PtpMessage& m) {
    w.begin("PtpMessage")
        .field("transport_specific", m.transport_specific)
        .field("message_type", m.message_type)
        .field("version_ptp", m.version_ptp)
        .field("domain_number", m.domain_number)
        .field("flag_field", m.flag_field)
        .field("correction_field", m.correction_field)
        .field("source_port_identity", m.source_port_identity)
        .field("sequence_id", m.sequence_id)
        .field("control_field", m.control_field)
        .field("log_message_interval", m.log_message_interval)
        .field("message_payload", m.message_payload)
        .end();
}

// `{}` of any type above gives its multi-line dump, written into the
// formatter's output as it goes.
template <typename T>
struct DumpFormatter {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <typename Ctx>
    auto format(const T& value, Ctx& ctx) const {
        DumpWriter<decltype(ctx.out())> w(ctx.out());
        dump(w, value);
        return w.out();
    }
};

}  // namespace mivo_ptp_helper::parse

template <>
struct fmt::formatter<mivo_ptp_helper::parse::PtpMessage>
    : mivo_ptp_helper::parse::DumpFormatter<mivo_ptp_helper::parse::PtpMessage> {};
template <>
struct fmt::formatter<mivo_ptp_helper::parse::PtpMessageType>
    : mivo_ptp_helper::parse::DumpFormatter<mivo_ptp_helper::parse::PtpMessageType> {};
template <>
struct fmt::formatter<mivo_ptp_helper::parse::PtpMessagePayload>
    : mivo_ptp_helper::parse::DumpFormatter<mivo_ptp_helper::parse::PtpMessagePayload> {};
template <>
struct fmt::formatter<mivo_ptp_helper::parse::PtpTimestamp>
    : mivo_ptp_helper::parse::DumpFormatter<mivo_ptp_helper::parse::PtpTimestamp> {};
template <>
struct fmt::formatter<mivo_ptp_helper::parse::PtpClockIdentity>
    : mivo_ptp_helper::parse::DumpFormatter<mivo_ptp_helper::parse::PtpClockIdentity> {};
template <>
struct fmt::formatter<mivo_ptp_helper::parse::PtpClockQuality>
    : mivo_ptp_helper::parse::DumpFormatter<mivo_ptp_helper::parse::PtpClockQuality> {};
template <>
struct fmt::formatter<mivo_ptp_helper::parse::Announce>
    : mivo_ptp_helper::parse::DumpFormatter<mivo_ptp_helper::parse::Announce> {};
template <>
struct fmt::formatter<mivo_ptp_helper::parse::Sync>
    : mivo_ptp_helper::parse::DumpFormatter<mivo_ptp_helper::parse::Sync> {};
template <>
struct fmt::formatter<mivo_ptp_helper::parse::FollowUp>
    : mivo_ptp_helper::parse::DumpFormatter<mivo_ptp_helper::parse::FollowUp> {};
template <>
struct fmt::formatter<mivo_ptp_helper::parse::DelayReq>
    : mivo_ptp_helper::parse::DumpFormatter<mivo_ptp_helper::parse::DelayReq> {};
template <>
struct fmt::formatter<mivo_ptp_helper::parse::DelayResp>
    : mivo_ptp_helper::parse::DumpFormatter<mivo_ptp_helper::parse::DelayResp> {};
template <>
struct fmt::formatter<mivo_ptp_helper::parse::Other>
    : mivo_ptp_helper::parse::DumpFormatter<mivo_ptp_helper::parse::Other> {};
