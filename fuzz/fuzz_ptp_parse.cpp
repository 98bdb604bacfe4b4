// Fuzz target: the PTP parser and the multi-line rendering of what it
// accepts.
//
// Every input is judged against the wire layout read independently here:
// whether the parser must accept it, and, when it does, that every field holds
// the bytes at its offset and the payload variant follows from the type.
// An accepted message is then rendered into a fixed buffer, whole and cut
// short, and the rendering is checked for its frame, its line count, its
// nesting and a few field lines.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "format.hpp"
#include "mivo_ptp/wire.hpp"
#include "parse.hpp"
#include "support.hpp"

namespace {

using mivo_ptp_helper::IoError;
using mivo_ptp_helper::TextScratch;
using mivo_ptp_helper::parse::Announce;
using mivo_ptp_helper::parse::DelayReq;
using mivo_ptp_helper::parse::DelayResp;
using mivo_ptp_helper::parse::FollowUp;
using mivo_ptp_helper::parse::Other;
using mivo_ptp_helper::parse::PtpMessage;
using mivo_ptp_helper::parse::PtpTimestamp;
using mivo_ptp_helper::parse::Sync;
using mivo_fuzz::check;

using Bytes = std::span<const std::uint8_t>;

namespace wire = mivo_ptp::wire;

// Body lengths below are whole-message sizes minus this, since the wire sizes count the header
// too.
constexpr std::size_t HEADER = wire::PTP_HEADER_SIZE;

// Reads `width` bytes as a big-endian number, so 0x01 0x02 gives 258. A width above 8 would shift
// the first bytes out, and nothing here checks the range: the caller must know that `at + width`
// lies within `d`.
std::uint64_t be(Bytes d, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        v = (v << 8) | d[at + i];
    }
    return v;
}

// Ten bytes in all: a 48-bit number, then a 32-bit one. The cast loses nothing, as four bytes fill
// it exactly.
PtpTimestamp timestamp_at(Bytes d, std::size_t at) {
    return PtpTimestamp{be(d, at, 6), static_cast<std::uint32_t>(be(d, at + 6, 4))};
}

// Bytes the body of a type needs after the header; 0 for a type whose body
// is not read.
std::size_t body_needed(std::uint8_t type) {
    // These three types share one body, a single timestamp, and so one size.
    switch (type) {
    case wire::SYNC:
    case wire::DELAY_REQ:
    case wire::FOLLOW_UP:
        return wire::SYNC_SIZE - HEADER;
    case wire::DELAY_RESP:
        return wire::DELAY_RESP_SIZE - HEADER;
    case wire::ANNOUNCE:
        return wire::ANNOUNCE_SIZE - HEADER;
    default:
        return 0;
    }
}

// The exact error text the layout calls for, or empty when the message must
// be accepted, or "body" for a too-short body (its wording is the parser's).
std::string expected_failure(Bytes d) {
    // This comes first because the checks below index into the header. The order of all the checks
    // matters as well: an input with several defects must yield the text of the first one the
    // parser meets.
    if (d.size() < HEADER) {
        return fmt::format("Too short PTP message {} < {}", d.size(), HEADER);
    }
    const std::uint8_t version = d[wire::VERSION_AT] & wire::NIBBLE_MASK;
    if (version != wire::PTP_VERSION) {
        return fmt::format("Unsupported PTP version {}", version);
    }
    // Only a buffer shorter than the length field is refused. Trailing bytes beyond that length
    // are accepted, and the body check below measures the buffer, not the length field.
    if (d.size() < be(d, wire::MESSAGE_LENGTH_AT, 2)) {
        return fmt::format("Too short PTP message {} < {}", d.size(), be(d, wire::MESSAGE_LENGTH_AT, 2));
    }
    std::size_t rest = d.size() - HEADER;
    std::uint8_t type = d[wire::MESSAGE_TYPE_AT] & wire::NIBBLE_MASK;
    if (rest < body_needed(type)) {
        // "body" is a marker, never compared as text: it tells check_failure that a refusal is due
        // but that only part of its wording is fixed.
        return type == wire::DELAY_RESP
                   ? fmt::format("Too short PTP DELAY_RESP message {} < {}", rest, body_needed(type))
                   : "body";
    }
    return {};
}

// Runs only for a refused input with a non-empty `expected`. An exact text must match in full,
// while the marker "body" leads to a looser match on the start and the two numbers at the end.
void check_failure(Bytes d, const std::string& expected, const IoError& e) {
    char scratch[128];
    std::string_view text = e.text(TextScratch(scratch));
    check(e.raw_os_error() == 0, "a parse error carries no error number");
    if (expected != "body") {
        check(text == expected, "parse error text", text);
        return;
    }
    // Reading the type byte is in range here, because "body" is returned only once the header is
    // known to be complete. The leading blank keeps a remainder of 5 from matching a text that
    // ends in 15.
    std::string rest = fmt::format(" {} < {}", d.size() - HEADER, body_needed(d[wire::MESSAGE_TYPE_AT] & wire::NIBBLE_MASK));
    check(text.starts_with("Too short PTP ") && text.ends_with(rest), "body error text", text);
}

// Compares the payload with the bytes of an accepted message. Reads stay within `d` only because
// expected_failure has already found the body long enough for the type. The switch relies on
// `message_type`, which check_header has to compare with byte 0 first.
void check_payload(Bytes d, const PtpMessage& m) {
    const mivo_ptp_helper::parse::PtpMessagePayload& p = m.message_payload;
    const std::size_t ts = wire::TIMESTAMP_AT;
    switch (m.message_type.value) {
    case wire::SYNC:
        // The alternative is tested before std::get, which would throw on a mismatch instead of
        // reporting a broken invariant.
        check(std::holds_alternative<Sync>(p) && std::get<Sync>(p).origin_timestamp == timestamp_at(d, ts),
              "Sync payload");
        break;
    case wire::DELAY_REQ:
        check(std::holds_alternative<DelayReq>(p) &&
                  std::get<DelayReq>(p).origin_timestamp == timestamp_at(d, ts),
              "DelayReq payload");
        break;
    case wire::FOLLOW_UP:
        check(std::holds_alternative<FollowUp>(p) &&
                  std::get<FollowUp>(p).precise_origin_timestamp == timestamp_at(d, ts),
              "FollowUp payload");
        break;
    case wire::DELAY_RESP: {
        // A separate check, since it must abort before the reference below is taken from the wrong
        // alternative.
        check(std::holds_alternative<DelayResp>(p), "DelayResp payload");
        const DelayResp& r = std::get<DelayResp>(p);
        const std::size_t id = wire::REQUESTING_PORT_IDENTITY_AT;
        check(r.receive_timestamp == timestamp_at(d, ts) &&
                  r.requesting_port_identity.clock_identity == be(d, id, wire::CLOCK_IDENTITY_SIZE) &&
                  r.requesting_port_identity.port_number == be(d, id + wire::CLOCK_IDENTITY_SIZE, 2),
              "DelayResp fields");
        break;
    }
    case wire::ANNOUNCE: {
        check(std::holds_alternative<Announce>(p), "Announce payload");
        const Announce& a = std::get<Announce>(p);
        const std::size_t q = wire::GRANDMASTER_CLOCK_QUALITY_AT;
        // The offset is signed on the wire: bytes 0xFF 0xFF must come out as -1, hence the cast
        // before comparing.
        check(a.origin_timestamp == timestamp_at(d, ts) &&
                  a.current_utc_offset == static_cast<std::int16_t>(be(d, wire::CURRENT_UTC_OFFSET_AT, 2)) &&
                  a.grandmaster_priority_1 == d[wire::GRANDMASTER_PRIORITY_1_AT] &&
                  a.grandmaster_clock_quality.clock_class == d[q] &&
                  a.grandmaster_clock_quality.clock_accuracy == d[q + 1] &&
                  a.grandmaster_clock_quality.offset_scaled_log_variance == be(d, q + 2, 2) &&
                  a.grandmaster_priority_2 == d[wire::GRANDMASTER_PRIORITY_2_AT] &&
                  a.grandmaster_identity == be(d, wire::GRANDMASTER_IDENTITY_AT, wire::CLOCK_IDENTITY_SIZE) &&
                  a.steps_removed == be(d, wire::STEPS_REMOVED_AT, 2) && a.time_source == d[wire::TIME_SOURCE_AT],
              "Announce fields");
        break;
    }
    default:
        // Any type without a case above must be kept as Other, with its number preserved.
        check(std::holds_alternative<Other>(p) && std::get<Other>(p).value == m.message_type.value,
              "Other payload");
    }
}

// Offsets are plain numbers here, not the wire constants, so a wrong constant shared with the
// parser would still show up as a mismatch.
void check_header(Bytes d, const PtpMessage& m) {
    // Byte 0 holds two fields: 0x1B must give 1 for the high half and 11 for the low half.
    check(m.transport_specific == d[0] >> 4 && m.message_type.value == (d[0] & 0x0F), "byte 0 split");
    check(m.version_ptp == 2, "version_ptp is 2");
    check(m.domain_number == d[4] && m.flag_field == be(d, 6, 2), "domain and flags");
    check(m.correction_field == static_cast<std::int64_t>(be(d, 8, 8)), "correction_field");
    check(m.source_port_identity.clock_identity == be(d, 20, 8) &&
              m.source_port_identity.port_number == be(d, 28, 2),
          "source_port_identity");
    // The interval is a signed byte, so 0xFD must be read as -3.
    check(m.sequence_id == be(d, 30, 2) && m.control_field == d[32] &&
              m.log_message_interval == static_cast<std::int8_t>(d[33]),
          "sequence, control, interval");
}

// Lines of the rendering by type: 17 for the header fields and the frame,
// plus those of the payload.
std::size_t expected_lines(std::uint8_t type) {
    // A Sync thus takes 23 lines and an Announce 34. Adding or removing a printed field means
    // changing these counts, and perhaps the line indexes in check_rendering.
    switch (type) {
    case 0:
    case 1:
    case 8:
        return 17 + 6;
    case 9:
        return 17 + 10;
    case 11:
        return 17 + 17;
    default:
        return 17 + 3;
    }
}

// Indentation is four blanks per open record or wrapper, and every opening
// line is closed at the same depth.
void check_nesting(std::string_view text) {
    // A closing line lowers the depth before its indentation is compared, and an opening line
    // raises it only afterwards, so both stand at the same column: "PtpMessage {" at 0 blanks, its
    // fields at 4, its "}" at 0 again.
    int depth = 0;
    // The bound is inclusive so that a newline at the very end yields one more, empty line, which
    // the checks then refuse.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        std::size_t blanks = std::min(line.find_first_not_of(' '), line.size());
        std::string_view body = line.substr(blanks);
        bool closes = body.starts_with('}') || body.starts_with(')');
        depth -= closes ? 1 : 0;
        check(depth >= 0 && blanks == static_cast<std::size_t>(depth) * 4, "indentation follows nesting",
              line);
        check(!body.empty() && body.back() != ' ', "no empty line, no trailing blank", line);
        depth += body.ends_with('{') || body.ends_with('(') ? 1 : 0;
        start = end + 1;
    }
    check(depth == 0, "every record and wrapper closed");
}

// Counts from 0. With too few lines the remaining text is dropped and the result is empty, so the
// caller's comparison fails rather than reading out of range.
std::string_view nth_line(std::string_view text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        text.remove_prefix(std::min(text.find('\n'), text.size() - 1) + 1);
    }
    return text.substr(0, text.find('\n'));
}

void check_rendering(Bytes d, const PtpMessage& m) {
    std::array<char, 4096> out;
    fmt::format_to_n_result<char*> r = fmt::format_to_n(out.data(), out.size(), "{}", m);
    // The returned size is that of the full rendering even if it was truncated, so this must hold
    // before `text` is built from it, or the view would run past the array.
    check(r.size < out.size(), "the rendering fits the buffer");
    std::string_view text(out.data(), r.size);
    check(text.starts_with("PtpMessage {\n") && text.ends_with("\n}"), "rendering starts and ends the record",
          text);
    // The last line has no newline, hence the one added.
    check(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1 ==
              expected_lines(m.message_type.value),
          "line count of the rendering");
    check_nesting(text);
    check(nth_line(text, 5) == "    version_ptp: 2,", "version line", nth_line(text, 5));
    check(nth_line(text, 13) == fmt::format("    sequence_id: {},", m.sequence_id), "sequence line",
          nth_line(text, 13));
    check(nth_line(text, 15) == fmt::format("    log_message_interval: {},", m.log_message_interval),
          "interval line", nth_line(text, 15));

    // Cut short, the output is a prefix of the whole and the size is still
    // the whole size.
    std::size_t cut = d[d.size() - 1] * text.size() / 256;
    // The input's last byte picks the cut: 128 with a text of 600 characters gives 300. As a byte
    // is at most 255, the cut stays below the text size, which leaves `small[cut]` inside the
    // array.
    std::array<char, 4096> small;
    // The filler makes a write just past the cut visible.
    small.fill('\x7f');
    fmt::format_to_n_result<char*> s = fmt::format_to_n(small.data(), cut, "{}", m);
    check(s.size == text.size() && std::string_view(small.data(), cut) == text.substr(0, cut) &&
              small[cut] == '\x7f',
          "a cut rendering is a prefix");
}

}  // namespace

// Descriptor 2 is left alone in this target, so failure reports go straight to it.
extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

// Parser and layout model judge the same bytes, and a disagreement in either direction aborts. The
// three checks at the end need an accepted message, whose length makes their reads valid.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes d(data, size);
    std::expected<PtpMessage, IoError> parsed = PtpMessage::parse(d);
    std::string failure = expected_failure(d);
    if (!parsed) {
        check(!failure.empty(), "a message that fits the layout is accepted");
        check_failure(d, failure, parsed.error());
        return 0;
    }
    check(failure.empty(), "a message the layout refuses is refused", failure);
    check_header(d, *parsed);
    check_payload(d, *parsed);
    check_rendering(d, *parsed);
    return 0;
}
