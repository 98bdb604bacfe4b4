// Why the clock follows no master, said once per spell of listening: when
// the port has followed none for the time a master needs to be heard
// (announceReceiptTimeout of the port's own announce intervals), either
// ANNOUNCEs came only from other domains ("no master in domain 0; heard
// masters in domain 7", a wrong --domain or profile) or none came at all
// (no master on the link, or its messages do not reach the helper). A
// master followed ends the spell; the next spell may say it again.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mivo_ptp/clock_events.hpp"
#include "slave/masters.hpp"

namespace mivo_ptp {

class MasterSearch {
public:
    /// `patience_ns`: how long a spell lasts before it is reported.
    MasterSearch(std::uint8_t domain, std::uint64_t patience_ns) : domain_(domain), patience_ns_(patience_ns) {}

    /// The port's state at `now_ns` (`following`: it has a master; the
    /// helper runs, or listening would only mean that it does not); an
    /// event when a spell deserves one.
    std::optional<ClockEvent> update(std::uint64_t now_ns, bool helper_up, bool following,
                                     const masters::ForeignMasters& masters);
    /// When update() may have something to say without a message.
    std::optional<std::uint64_t> deadline() const;

private:
    std::uint8_t domain_;
    std::uint64_t patience_ns_;
    std::optional<std::uint64_t> spell_start_ns_;
    /// The spell has lasted its patience: later messages may still tell.
    bool checked_ = false;
    bool told_none_ = false;
    bool told_other_ = false;
};

}  // namespace mivo_ptp
