/*
 * Carries a send time inside a Sync message: stamp_sync() splits nanoseconds into the seconds and
 * nanoseconds of the timestamp field, and sync_send_time() joins them again on the receiving side.
 */
#include "sync_stamp.hpp"

#include <algorithm>
#include <array>

#include "mivo_ptp/ptp.hpp"

namespace mivo_bench {

namespace {
constexpr std::size_t SEQUENCE_ID_OFFSET = mivo_ptp::wire::SEQUENCE_ID_AT;
constexpr std::size_t ORIGIN_TIMESTAMP_OFFSET = mivo_ptp::wire::TIMESTAMP_AT;
}  // namespace

std::vector<std::uint8_t> make_sync() {
    return mivo_ptp::build_sync(mivo_ptp::clock_identity_from_u64(GENERATOR_CLOCK), 1, 0, 0, {});
}

void stamp_sync(std::span<std::uint8_t> sync, std::uint16_t sequence_id, std::uint64_t send_ns) {
    // High byte first, the network order of PTP: id 0x1234 is stored as 0x12, 0x34.
    sync[SEQUENCE_ID_OFFSET] = static_cast<std::uint8_t>(sequence_id >> 8);
    sync[SEQUENCE_ID_OFFSET + 1] = static_cast<std::uint8_t>(sequence_id);
    // For example, 3500000000 ns becomes 3 s and 500000000 ns.
    std::array<std::uint8_t, mivo_ptp::PTP_TIMESTAMP_SIZE> ts = mivo_ptp::encode_timestamp(
        {send_ns / 1'000'000'000u, static_cast<std::uint32_t>(send_ns % 1'000'000'000u)});
    std::copy(ts.begin(), ts.end(), sync.begin() + ORIGIN_TIMESTAMP_OFFSET);
}

std::optional<std::uint64_t> sync_send_time(std::span<const std::uint8_t> sync) {
    std::optional<mivo_ptp::PtpTimestamp> ts = mivo_ptp::read_timestamp(sync);
    if (!ts) {
        return std::nullopt;
    }
    return ts->seconds * 1'000'000'000u + ts->nanoseconds;
}

}  // namespace mivo_bench
