// Every master port the monitor hears, per domain, with the data of its
// latest ANNOUNCE, and the choice among them by the data set comparison.
//
// A master qualifies, as IEEE 1588's foreign-master qualification has it,
// once FOREIGN_MASTER_THRESHOLD of its ANNOUNCEs came within
// FOREIGN_MASTER_TIME_WINDOW of its announce intervals, and stays qualified
// until ANNOUNCE_RECEIPT_TIMEOUT intervals pass without one. The interval is
// the one each ANNOUNCE names (logMessageInterval); an ANNOUNCE that names
// none (0x7F, as hybrid masters send) is timed by the port's own announce
// interval, the profile's logAnnounceInterval. ANNOUNCEs with 255 or more
// steps removed never qualify. Times are the helper's receive
// times, so the choice does not depend on how fast the monitor reads.
//
// One master heard on several interfaces (two of them on one segment) is
// one entry: it is followed on one interface, the first it was heard on,
// for as long as its ANNOUNCEs keep coming there; the others are its
// fallbacks, taken when that interface has gone a receipt timeout without
// one. A copy of the ANNOUNCE just counted, heard on another interface (the
// same sequence id), is not counted again.
//
// The table is bounded (MAX_FOREIGN_MASTERS, as small as the foreign master
// data set of a port is meant to be): entries expire once they neither
// qualify nor could with their next ANNOUNCE, and a new port finds room by taking the place of one
// that does not qualify, the least recently heard; when every place holds
// a qualified master, the newcomer waits until one expires. So a flood of
// ANNOUNCEs from ever new identities costs the same small, constant work
// per message and cannot push out a master that qualified.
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
/// The default profile's logAnnounceInterval: an ANNOUNCE every 2 s.
inline constexpr std::int8_t DEFAULT_LOG_ANNOUNCE_INTERVAL = 1;
inline constexpr std::size_t MAX_FOREIGN_MASTERS = 16;
/// Interfaces remembered per master.
inline constexpr std::size_t MAX_PATHS = 8;

/// An interface a master's ANNOUNCEs arrive on.
struct Path {
    std::uint8_t interface_index = 0;
    /// Receive time of the latest ANNOUNCE there.
    std::uint64_t last_ns = 0;
    friend bool operator==(const Path&, const Path&) = default;
};

struct Heard {
    mivo_ptp::PortIdentity port_identity;
    std::uint8_t domain = 0;
    /// The interface it is followed on (see the top of this file).
    std::uint8_t interface_index = 0;
    /// Every interface it was heard on, the followed one included.
    std::vector<Path> paths;
    mivo_ptp::AnnounceFields announce;
    std::uint16_t flag_field = 0;
    std::int8_t log_announce_interval = 1;
    /// Seen on this port's SYNCs; nullopt until one came.
    std::optional<bool> two_step;
    std::uint64_t announces = 0;
    /// The sequence id and interface of the ANNOUNCE counted last.
    std::uint16_t last_sequence_id = 0;
    std::uint8_t last_interface_index = 0;
    /// Receive times of the latest FOREIGN_MASTER_THRESHOLD ANNOUNCEs, oldest first.
    std::vector<std::uint64_t> recent_ns;

    bool qualified_at(std::uint64_t now_ns, int receipt_timeout = ANNOUNCE_RECEIPT_TIMEOUT) const;
    /// The local time after which, without another ANNOUNCE, it no longer
    /// qualifies; nullopt before its first ANNOUNCE.
    std::optional<std::uint64_t> expiry(int receipt_timeout = ANNOUNCE_RECEIPT_TIMEOUT) const;
    /// When it is forgotten without another ANNOUNCE: once it neither
    /// qualifies nor can qualify with the next one.
    std::optional<std::uint64_t> forget_at(int receipt_timeout = ANNOUNCE_RECEIPT_TIMEOUT) const;
    /// Its ANNOUNCEs also come on `interface_index`, which is not the one
    /// it is followed on.
    bool heard_elsewhere_on(std::uint8_t interface_index) const;
    /// The data a person compares: everything but the origin timestamp.
    bool same_data(const Heard& other) const;
};

enum class Change { None, New, Changed };

class ForeignMasters {
public:
    /// `receipt_timeout`: announce intervals without one before a master
    /// stops qualifying; `own_log_announce_interval`: the interval of an
    /// ANNOUNCE that names none.
    explicit ForeignMasters(int receipt_timeout = ANNOUNCE_RECEIPT_TIMEOUT,
                            std::int8_t own_log_announce_interval = DEFAULT_LOG_ANNOUNCE_INTERVAL)
        : receipt_timeout_(receipt_timeout), own_log_announce_interval_(own_log_announce_interval) {}

    /// Takes an ANNOUNCE (whole, with its body) or a SYNC (for the two-step
    /// flag); anything else is ignored.
    Change hear(const message::ReceivedMessage& message);

    /// The best qualified master of `domain` at `now_ns`, if any.
    std::optional<Heard> best(std::uint8_t domain, std::uint64_t now_ns) const;
    const Heard* find(const mivo_ptp::PortIdentity& port, std::uint8_t domain) const;

    /// Forgets the entries that expired by `now_ns` (hear() does it too).
    void expire(std::uint64_t now_ns);

    /// Domains with at least one ANNOUNCE heard, ascending.
    std::vector<std::uint8_t> domains() const;
    const std::vector<Heard>& all() const noexcept { return heard_; }
    int receipt_timeout() const noexcept { return receipt_timeout_; }

private:
    Heard* find_mutable(const mivo_ptp::PortIdentity& port, std::uint8_t domain);
    /// A place for a new entry at `now_ns`, or nullptr when every place
    /// holds a qualified master.
    Heard* room_for_new(std::uint64_t now_ns);

    int receipt_timeout_;
    std::int8_t own_log_announce_interval_;
    std::vector<Heard> heard_;
};

}  // namespace mivo_ptp::masters
