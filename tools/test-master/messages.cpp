// Each message is made by the library's builder and its header then set as a
// master sets it; build_message() writes the header field by field.
#include "messages.hpp"

namespace mivo_test_master {
namespace {

using mivo_ptp::PtpHeader;

// Builds the message anew from its own body and the changed header. The header must be readable,
// as the result is used unchecked; the callers pass what a library builder has just returned.
std::vector<std::uint8_t> with_header(const std::vector<std::uint8_t>& message, PtpHeader header) {
    std::optional<mivo_ptp::PtpHeaderView> view = mivo_ptp::read_ptp_header(message);
    return mivo_ptp::build_message(header, view->body);
}

PtpHeader header_of(const std::vector<std::uint8_t>& message) {
    return mivo_ptp::read_ptp_header(message)->header;
}

}  // namespace

// The domain is narrowed to the header's one byte here, once, so that sending and the comparison
// in delay_resp() use the same value.
MessageBuilder::MessageBuilder(const Options& options, const mivo_ptp::ClockIdentity& identity)
    : options_(options), identity_(identity), domain_(static_cast<std::uint8_t>(options.domain)) {}

std::vector<std::uint8_t> MessageBuilder::sync(std::uint16_t sequence_id,
                                               const mivo_ptp::PtpTimestamp& origin) const {
    std::vector<std::uint8_t> m = mivo_ptp::build_sync(identity_, PORT_NUMBER, sequence_id, domain_, origin);
    PtpHeader h = header_of(m);
    h.log_message_interval = static_cast<std::int8_t>(options_.log_sync_interval);
    return with_header(m, h);
}

// The caller passes the sequence id of the SYNC this belongs to, and the header states the SYNC
// interval too.
std::vector<std::uint8_t> MessageBuilder::follow_up(std::uint16_t sequence_id,
                                                    const mivo_ptp::PtpTimestamp& precise) const {
    std::vector<std::uint8_t> m =
        mivo_ptp::build_follow_up(identity_, PORT_NUMBER, sequence_id, domain_, precise);
    PtpHeader h = header_of(m);
    h.log_message_interval = static_cast<std::int8_t>(options_.log_sync_interval);
    return with_header(m, h);
}

std::vector<std::uint8_t> MessageBuilder::announce(std::uint16_t sequence_id,
                                                   const mivo_ptp::PtpTimestamp& origin) const {
    mivo_ptp::AnnounceFields f;
    f.origin_timestamp = origin;
    f.current_utc_offset = static_cast<std::int16_t>(options_.utc_offset);
    f.grandmaster_priority_1 = static_cast<std::uint8_t>(options_.priority1);
    f.grandmaster_priority_2 = static_cast<std::uint8_t>(options_.priority2);
    f.clock_class = static_cast<std::uint8_t>(options_.clock_class);
    // The sender names itself as grandmaster: no better clock stands behind it.
    f.grandmaster_identity = identity_;
    std::vector<std::uint8_t> m = mivo_ptp::build_announce(identity_, PORT_NUMBER, sequence_id, domain_, f);
    PtpHeader h = header_of(m);
    // Replaces the whole flag field. The two flags tell a slave that the timestamps are on the PTP
    // timescale and that the UTC offset may be used.
    h.flag_field = FLAG_PTP_TIMESCALE | FLAG_UTC_OFFSET_VALID;
    h.log_message_interval = static_cast<std::int8_t>(options_.log_announce_interval);
    return with_header(m, h);
}

std::optional<std::vector<std::uint8_t>> MessageBuilder::delay_resp(
    std::span<const std::uint8_t> request, const mivo_ptp::PtpTimestamp& receive) const {
    std::optional<mivo_ptp::PtpHeaderView> req = mivo_ptp::read_ptp_header(request);
    // The missing header is tested first, since the later conditions read it. The size test turns
    // away a request cut short after its header.
    if (!req || request.size() < mivo_ptp::PTP_DELAY_REQ_SIZE || req->header.version != 2 ||
        req->header.message_type != mivo_ptp::PTP_DELAY_REQ || req->header.domain_number != domain_) {
        return std::nullopt;
    }
    // Replies go to the whole group, so the request's sequence id and port identity are echoed for
    // the asking slave to recognise its own.
    std::vector<std::uint8_t> m = mivo_ptp::build_delay_resp(
        identity_, PORT_NUMBER, req->header.sequence_id, domain_, receive, req->header.source_port_identity);
    PtpHeader h = header_of(m);
    // Carries back the residence time that transparent clocks added to the request, so that the
    // slave can take it out of the path delay.
    h.correction_field = req->header.correction_field;
    // Tells slaves the interval for their requests, not one at which this message is sent.
    h.log_message_interval = static_cast<std::int8_t>(options_.log_delay_req_interval);
    return with_header(m, h);
}

}  // namespace mivo_test_master
