// The messages the test master sends, built on the client library's
// builders with the header fields a master sets: its message intervals, the
// PTP timescale and a valid UTC offset in ANNOUNCE, the requester's sequence
// number, identity and correction in DELAY_RESP.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mivo_ptp/ptp.hpp"
#include "options.hpp"

namespace mivo_test_master {

inline constexpr std::uint16_t PORT_NUMBER = 1;
using mivo_ptp::wire::FLAG_UTC_OFFSET_VALID;
using mivo_ptp::wire::FLAG_PTP_TIMESCALE;

class MessageBuilder {
public:
    MessageBuilder(const Options& options, const mivo_ptp::ClockIdentity& identity);

    /// Two-step SYNC; the origin timestamp is the time just before sending.
    std::vector<std::uint8_t> sync(std::uint16_t sequence_id, const mivo_ptp::PtpTimestamp& origin) const;
    std::vector<std::uint8_t> follow_up(std::uint16_t sequence_id, const mivo_ptp::PtpTimestamp& precise) const;
    std::vector<std::uint8_t> announce(std::uint16_t sequence_id, const mivo_ptp::PtpTimestamp& origin) const;
    /// The answer to `request` received at `receive`; nullopt when `request`
    /// is not a DELAY_REQ of the master's domain.
    std::optional<std::vector<std::uint8_t>> delay_resp(std::span<const std::uint8_t> request,
                                                        const mivo_ptp::PtpTimestamp& receive) const;

private:
    Options options_;
    mivo_ptp::ClockIdentity identity_;
    std::uint8_t domain_;
};

}  // namespace mivo_test_master
