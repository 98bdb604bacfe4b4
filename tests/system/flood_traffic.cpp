// Invalid datagrams are made so that no parser that follows the wire layout
// can accept them: a cut message is shorter than its own messageLength, and
// random bytes never carry version 2 in byte 1.
#include "flood_traffic.hpp"

namespace mivo_ptp::system_tests {
namespace {

// Indexed by the numeric value of FloodKind, so the order here must follow the enumerators.
constexpr std::array<std::string_view, FLOOD_KIND_COUNT> KIND_NAMES = {
    "SYNC",      "FOLLOW_UP",          "ANNOUNCE",  "DELAY_RESP for the helper",
    "DELAY_REQ", "foreign DELAY_RESP", "truncated", "garbage",
};

std::uint64_t splitmix64(std::uint64_t& state) {
    // The state advances through the reference, so each call gives the next value and equal start
    // states give equal sequences.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

Bytes garbage(std::uint16_t sender, std::uint32_t index) {
    // Sender in the upper half and index in the lower half give every pair its own start state.
    std::uint64_t state = (std::uint64_t{sender} << 32) | index;
    // Lengths run from 0 to 99 and then repeat: index 7 gives an empty datagram, index 15 one
    // byte, index 807 an empty one again.
    Bytes bytes((index / FLOOD_KIND_COUNT) % 100);
    for (std::uint8_t& b : bytes) {
        b = static_cast<std::uint8_t>(splitmix64(state));
    }
    // Flipping bit 0 turns a low nibble of 2 into 3. Without this, about one in sixteen of the
    // longer datagrams could carry version 2.
    if (bytes.size() > 1 && (bytes[1] & 0x0F) == 2) {
        bytes[1] ^= 0x01;
    }
    return bytes;
}

Bytes valid_message(FloodKind kind, std::uint16_t sender, std::uint32_t index, std::uint64_t helper_clock_id) {
    const ClockIdentity peer = clock_identity_from_u64(PEER_CLOCK_ID);
    // Wraps after 65535, so the sequence number alone does not identify a datagram; the full index
    // travels in the nanoseconds of the stamp.
    const std::uint16_t seq = static_cast<std::uint16_t>(index);
    const PtpTimestamp stamp{static_cast<std::uint64_t>(kind), index};
    switch (kind) {
    case FloodKind::Sync:
        return build_sync(peer, sender, seq, 0, stamp);
    case FloodKind::FollowUp:
        return build_follow_up(peer, sender, seq, 0, stamp);
    case FloodKind::Announce:
        return build_announce(peer, sender, seq, 0, AnnounceFields{stamp});
    case FloodKind::DelayReq:
        return build_delay_req(peer, sender, seq, 0, stamp);
    case FloodKind::DelayRespForHelper:
        return build_delay_resp(peer, sender, seq, 0, stamp, PortIdentity{clock_identity_from_u64(helper_clock_id), 1});
    // Reached only for ForeignDelayResp, since flood_datagram handles Garbage and Truncated
    // itself. Index 5 flips the top bit of the lowest byte, index 13 that of the next, and index
    // 69 starts over.
    default: {
        // Another clock's request: one byte of the helper's identity differs.
        std::uint64_t other = helper_clock_id ^ (std::uint64_t{0x80} << (8 * ((index / FLOOD_KIND_COUNT) % 8)));
        return build_delay_resp(peer, sender, seq, 0, stamp, PortIdentity{clock_identity_from_u64(other), 1});
    }
    }
}

}  // namespace

std::string_view flood_kind_name(FloodKind kind) {
    return KIND_NAMES.at(static_cast<std::size_t>(kind));
}

bool flood_kind_passes(FloodKind kind) {
    return kind == FloodKind::Sync || kind == FloodKind::FollowUp || kind == FloodKind::Announce ||
           kind == FloodKind::DelayRespForHelper;
}

FloodKind flood_kind(std::uint32_t index) {
    return static_cast<FloodKind>(index % FLOOD_KIND_COUNT);
}

Bytes flood_datagram(std::uint16_t sender, std::uint32_t index, std::uint64_t helper_clock_id) {
    FloodKind kind = flood_kind(index);
    if (kind == FloodKind::Garbage) {
        return garbage(sender, index);
    }
    if (kind == FloodKind::Truncated) {
        // Alternately a Sync and a DELAY_RESP for the helper, both of kinds
        // that would be forwarded whole.
        bool sync = (index / FLOOD_KIND_COUNT) % 2 == 0;
        Bytes whole = valid_message(sync ? FloodKind::Sync : FloodKind::DelayRespForHelper, sender, index,
                                    helper_clock_id);
        // The remainder is below the full size, so at least one byte is missing. Index 6 leaves
        // nothing of a Sync, index 14 one byte of a DELAY_RESP.
        whole.resize((index / FLOOD_KIND_COUNT) % whole.size());
        return whole;
    }
    return valid_message(kind, sender, index, helper_clock_id);
}

std::optional<FloodOrigin> flood_origin(std::span<const std::uint8_t> message) {
    std::optional<PtpHeaderView> view = read_ptp_header(message);
    std::optional<PtpTimestamp> stamp = read_timestamp(message);
    // Both reads must succeed, because the sender comes from the header and the index from the
    // timestamp behind it.
    if (!view || !stamp) {
        return std::nullopt;
    }
    return FloodOrigin{view->header.source_port_identity.port_number, stamp->nanoseconds};
}

}  // namespace mivo_ptp::system_tests
