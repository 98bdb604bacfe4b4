// Every master port the monitor hears, per domain, with the data of its
// latest ANNOUNCE, and the choice among them by the data set comparison.
//
// A master qualifies, as IEEE 1588's foreign-master qualification has it,
// once FOREIGN_MASTER_THRESHOLD of its ANNOUNCEs came within
// FOREIGN_MASTER_TIME_WINDOW of its announce intervals, and stays qualified
// until ANNOUNCE_RECEIPT_TIMEOUT intervals pass without one. ANNOUNCEs with
// 255 or more steps removed never qualify. Times are the helper's receive
// times, so the choice does not depend on how fast the monitor reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "slave/message.hpp"
#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp::masters {

inline constexpr std::size_t FOREIGN_MASTER_THRESHOLD = 2;
inline constexpr int FOREIGN_MASTER_TIME_WINDOW = 4;
inline constexpr int ANNOUNCE_RECEIPT_TIMEOUT = 3;
inline constexpr std::uint16_t MAX_STEPS_REMOVED = 255;

struct Heard {
    mivo_ptp::PortIdentity port_identity;
    std::uint8_t domain = 0;
    std::uint8_t interface_index = 0;
    mivo_ptp::AnnounceFields announce;
    std::uint16_t flag_field = 0;
    std::int8_t log_announce_interval = 1;
    /// Seen on this port's SYNCs; nullopt until one came.
    std::optional<bool> two_step;
    std::uint64_t announces = 0;
    /// Receive times of the latest FOREIGN_MASTER_THRESHOLD ANNOUNCEs, oldest first.
    std::vector<std::uint64_t> recent_ns;

    bool qualified_at(std::uint64_t now_ns, int receipt_timeout = ANNOUNCE_RECEIPT_TIMEOUT) const;
    /// The local time after which, without another ANNOUNCE, it no longer
    /// qualifies; nullopt before its first ANNOUNCE.
    std::optional<std::uint64_t> expiry(int receipt_timeout = ANNOUNCE_RECEIPT_TIMEOUT) const;
    /// The data a person compares: everything but the origin timestamp.
    bool same_data(const Heard& other) const;
};

enum class Change { None, New, Changed };

class ForeignMasters {
public:
    /// `receipt_timeout`: announce intervals without one before a master
    /// stops qualifying.
    explicit ForeignMasters(int receipt_timeout = ANNOUNCE_RECEIPT_TIMEOUT)
        : receipt_timeout_(receipt_timeout) {}

    /// Takes an ANNOUNCE (whole, with its body) or a SYNC (for the two-step
    /// flag); anything else is ignored.
    Change hear(const message::ReceivedMessage& message);

    /// The best qualified master of `domain` at `now_ns`, if any.
    std::optional<Heard> best(std::uint8_t domain, std::uint64_t now_ns) const;
    const Heard* find(const mivo_ptp::PortIdentity& port, std::uint8_t domain) const;

    /// Domains with at least one ANNOUNCE heard, ascending.
    std::vector<std::uint8_t> domains() const;
    const std::vector<Heard>& all() const noexcept { return heard_; }
    int receipt_timeout() const noexcept { return receipt_timeout_; }

private:
    Heard* find_mutable(const mivo_ptp::PortIdentity& port, std::uint8_t domain);

    int receipt_timeout_;
    std::vector<Heard> heard_;
};

}  // namespace mivo_ptp::masters
