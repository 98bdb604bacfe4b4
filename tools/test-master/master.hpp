// The test master's loop: SYNC + FOLLOW_UP and ANNOUNCE on their schedules,
// a DELAY_RESP for every DELAY_REQ of its domain, and the mapping from
// realtime to master time written once a second, until a duration has passed
// or a stop is asked for.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>

#include "master_clock.hpp"
#include "messages.hpp"
#include "options.hpp"
#include "sockets.hpp"

namespace mivo_test_master {

struct MasterCounts {
    std::uint64_t syncs = 0;
    std::uint64_t follow_ups = 0;
    std::uint64_t announces = 0;
    std::uint64_t delay_resps = 0;
    std::uint64_t send_stamp_misses = 0;     // SYNC sent without FOLLOW_UP
    std::uint64_t receive_stamp_misses = 0;  // DELAY_REQ answered from a clock reading
};

class TestMaster {
public:
    /// `mapping` may be null; it stays the caller's.
    TestMaster(const Options& options, PtpSockets sockets, const mivo_ptp::ClockIdentity& identity,
               const MasterClock& clock, std::FILE* mapping);

    /// Runs until the duration has passed or `stop` is set (by a signal).
    std::expected<MasterCounts, std::string> run(const volatile std::sig_atomic_t& stop);

private:
    std::expected<void, std::string> send_sync();
    std::expected<void, std::string> send_announce();
    std::expected<void, std::string> answer_requests();
    void write_mapping(const char* kind);

    Options options_;
    PtpSockets sockets_;
    MessageBuilder builder_;
    MasterClock clock_;
    std::FILE* mapping_;
    std::uint16_t sync_sequence_ = 0;
    std::uint16_t announce_sequence_ = 0;
    MasterCounts counts_;
};

/// The parameters line that starts a mapping file; `utc_offset` is what
/// ANNOUNCE says (a slave on CLOCK_REALTIME takes master time minus it).
std::string parameters_json(const MasterClock& clock, const mivo_ptp::ClockIdentity& identity, int utc_offset);

}  // namespace mivo_test_master
