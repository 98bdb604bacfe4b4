// One pass over each stream with the client's decoders; the checks of a
// forwarded message go from the cheapest and most telling to the thorough.
#include "flood_check.hpp"

#include <set>
#include <string_view>
#include <unordered_set>

#include "mivo_ptp/records.hpp"
#include "peer_socket.hpp"

namespace mivo_ptp::system_tests {
namespace {

constexpr std::string_view INVALID_WARNING = "Received invalid PTP message: ";

// One checker takes the units of both streams, frames and log records, and stops at the first
// fault. What can only be judged at the end, such as an acknowledgement that never came, is left
// to verdict(), which therefore has to be called after both streams.
class FloodChecker {
public:
    FloodChecker(std::uint64_t helper_clock_id, std::size_t own_messages)
        : helper_clock_id_(helper_clock_id), own_messages_(own_messages) {}

    std::expected<void, std::string> take(const Frame& frame);
    std::expected<void, std::string> take(const LogRecord& record);
    std::expected<FloodVerdict, std::string> verdict() const;

private:
    std::expected<void, std::string> take_packet(const PacketFrame& frame);
    std::expected<void, std::string> check_type(const PacketFrame& frame) const;
    std::expected<void, std::string> take_flood_datagram(const PacketFrame& frame, const FloodOrigin& origin);

    std::uint64_t helper_clock_id_;
    std::size_t own_messages_;
    std::size_t acks_ = 0;
    // A set of bool holds at most two values, so a size of 2 means one marker from each socket.
    std::set<bool> markers_;                  // by frame type: general or not
    std::unordered_set<std::uint64_t> seen_;  // sender << 32 | index
    FloodVerdict verdict_;
};

std::expected<void, std::string> FloodChecker::take(const Frame& frame) {
    if (const PacketFrame* packet = std::get_if<PacketFrame>(&frame)) {
        return take_packet(*packet);
    }
    const SendTimeAckFrame* ack = std::get_if<SendTimeAckFrame>(&frame);
    if (ack == nullptr) {
        return std::unexpected("unexpected frame: " + describe(frame));
    }
    // acks_ is both the count so far and the next sequence id expected. With two own messages, ids
    // 0 and 1 are taken in that order; a gap, a repeat or a swap fails at once, and so does a
    // third acknowledgement.
    if (acks_ >= own_messages_ || ack->sequence_id != acks_ || ack->message_type != PTP_DELAY_REQ ||
        ack->domain_number != 0) {
        return std::unexpected("acknowledgement number " + std::to_string(acks_) + " is " + describe(frame));
    }
    ++acks_;
    return {};
}

std::expected<void, std::string> FloodChecker::take(const LogRecord& record) {
    // Only the start of the text is compared, so the detail after it is free, but a warning with
    // another beginning or the same text at another level is a fault.
    if (record.level == LEVEL_WARN && record.text.starts_with(INVALID_WARNING)) {
        ++verdict_.invalid_warnings;
        return {};
    }
    return std::unexpected("unexpected record: " + describe(record));
}

std::expected<void, std::string> FloodChecker::check_type(const PacketFrame& frame) const {
    std::optional<PtpHeaderView> view = read_ptp_header(frame.message);
    if (!view) {
        return std::unexpected("forwarded a datagram shorter than a PTP header:" + hex(frame.message));
    }
    if (view->header.message_type == PTP_DELAY_REQ) {
        return std::unexpected("forwarded a DELAY_REQ:" + hex(frame.message));
    }
    // Read for every message but consulted only for a DELAY_RESP, where a missing requester counts
    // as a fault just like a foreign one.
    std::optional<PortIdentity> requester = read_requesting_port_identity(frame.message);
    if (view->header.message_type == PTP_DELAY_RESP &&
        (!requester || clock_identity_to_u64(requester->clock_identity) != helper_clock_id_)) {
        return std::unexpected("forwarded a DELAY_RESP for another clock:" + hex(frame.message));
    }
    if (frame.interface_index != 0) {
        return std::unexpected("forwarded from interface " + std::to_string(frame.interface_index));
    }
    return {};
}

std::expected<void, std::string> FloodChecker::take_packet(const PacketFrame& frame) {
    if (std::expected<void, std::string> typed = check_type(frame); !typed) {
        return typed;
    }
    std::optional<FloodOrigin> origin = flood_origin(frame.message);
    // Markers are told apart by their sender number before the flood checks, so they never enter
    // the counts of forwarded datagrams.
    if (origin && origin->sender == FLOOD_MARKER_SENDER) {
        // The expected marker is rebuilt for the socket the frame claims to come from. Its bytes
        // contain the port, so a marker sent to the event port but forwarded as GENERAL differs.
        // The insert runs only when the bytes match, and reports false for a repeat.
        if (frame.message != flood_marker(frame.general ? PTP_GENERAL_PORT : PTP_EVENT_PORT) ||
            !markers_.insert(frame.general).second) {
            return std::unexpected("marker changed, repeated or on the wrong socket:" + hex(frame.message));
        }
        return {};
    }
    if (!origin || (origin->sender != FLOOD_EVENT_SENDER && origin->sender != FLOOD_GENERAL_SENDER)) {
        return std::unexpected("forwarded what was never sent:" + hex(frame.message));
    }
    return take_flood_datagram(frame, *origin);
}

std::expected<void, std::string> FloodChecker::take_flood_datagram(const PacketFrame& frame,
                                                                   const FloodOrigin& origin) {
    FloodKind kind = flood_kind(origin.index);
    auto name = [&] {
        return "datagram " + std::to_string(origin.index) + " of sender " + std::to_string(origin.sender) + " (" +
               std::string(flood_kind_name(kind)) + ")";
    };
    // No list of sent datagrams is kept: sender, index and clock id are enough to build the same
    // bytes again, as the sending threads do. flood_datagram must stay deterministic, or unchanged
    // messages would fail here.
    Bytes sent = flood_datagram(origin.sender, origin.index, helper_clock_id_);
    if (frame.message != sent) {
        return std::unexpected(name() + " forwarded changed:" + hex(frame.message) + "\nsent:" + hex(sent));
    }
    // Tested after the bytes, so a failure here means that a genuine datagram of a kind to be
    // dropped came through, not a damaged one of another kind.
    if (!flood_kind_passes(kind)) {
        return std::unexpected(name() + " forwarded, but it must be dropped");
    }
    if (frame.general != (origin.sender == FLOOD_GENERAL_SENDER)) {
        return std::unexpected(name() + " forwarded as from the other socket");
    }
    // The sender is widened to 64 bits before the shift, so it lands above the index: sender 2
    // with index 5 gives 8589934597. The same index from the two senders thus makes two different
    // keys.
    if (!seen_.insert((std::uint64_t{origin.sender} << 32) | origin.index).second) {
        return std::unexpected(name() + " forwarded twice");
    }
    // Reached only after every check has passed, so a datagram is counted once at most.
    ++verdict_.forwarded[static_cast<std::size_t>(kind)];
    return {};
}

// take() has already refused acknowledgements that are wrong or too many, so a difference in the
// count here means that some are missing.
std::expected<FloodVerdict, std::string> FloodChecker::verdict() const {
    if (acks_ != own_messages_) {
        return std::unexpected(std::to_string(acks_) + " acknowledgements for " + std::to_string(own_messages_) +
                               " messages");
    }
    if (markers_.size() != 2) {
        return std::unexpected(std::to_string(markers_.size()) + " markers instead of one per socket");
    }
    return verdict_;
}

// Unit has to be the type that Decoder yields, as it selects the take() overload: frames for
// stdout, records for stderr.
template <typename Decoder, typename Unit>
std::expected<void, std::string> check_stream(const std::vector<std::uint8_t>& bytes, FloodChecker& checker,
                                              const char* stream) {
    Decoder decoder;
    decoder.feed(bytes);
    for (;;) {
        std::expected<std::optional<Unit>, DecodeError> next = decoder.next();
        if (!next) {
            return std::unexpected(std::string(stream) + " does not decode: " + next.error().describe());
        }
        // An empty result only says that no complete unit is left. Bytes of a cut one may remain,
        // which is why finish() is asked after the loop.
        if (!next->has_value()) {
            break;
        }
        if (std::expected<void, std::string> taken = checker.take(**next); !taken) {
            return std::unexpected(std::string(stream) + " at byte " + std::to_string(decoder.offset()) + ": " +
                                   taken.error());
        }
    }
    if (std::expected<void, DecodeError> end = decoder.finish(); !end) {
        return std::unexpected(std::string(stream) + " ends inside a unit: " + end.error().describe());
    }
    return {};
}

}  // namespace

// The marker's sender number stands in the source port field, where StreamTap looks for it. The
// socket's port serves as sequence id and in the timestamp, which makes the two markers differ.
Bytes flood_marker(std::uint16_t port) {
    return build_sync(clock_identity_from_u64(PEER_CLOCK_ID), FLOOD_MARKER_SENDER, port, 0, PtpTimestamp{0, port});
}

std::expected<FloodVerdict, std::string> check_flood_output(const TapOutput& output, std::uint64_t helper_clock_id,
                                                            std::size_t own_messages) {
    FloodChecker checker(helper_clock_id, own_messages);
    std::expected<void, std::string> frames =
        check_stream<FrameDecoder, Frame>(output.stdout_bytes, checker, "stdout");
    if (!frames) {
        return std::unexpected(frames.error());
    }
    // stderr is looked at only when stdout holds no fault, so an error about stdout says nothing
    // about the records.
    std::expected<void, std::string> records =
        check_stream<RecordDecoder, LogRecord>(output.stderr_bytes, checker, "stderr");
    if (!records) {
        return std::unexpected(records.error());
    }
    return checker.verdict();
}

}  // namespace mivo_ptp::system_tests
