/*
 * Decides when a clock that listens without following a master should say so, and which of two
 * reasons to give. Each update() with the helper up and no master continues a spell; the first one
 * sets its start, and nothing is said until the patience has passed. After that the domains heard
 * so far choose between the other-domain event and the no-master event. Following a master or
 * losing the helper ends the spell and clears its flags, so deadline() is then empty until a new
 * spell starts.
 */
#include "model/master_search.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace mivo_ptp {
namespace {

ClockEvent search_event(ClockEvent::Kind kind, std::uint64_t now_ns, std::string reason) {
    ClockEvent e{};
    e.kind = kind;
    e.monotonic_ns = now_ns;
    e.reason = std::move(reason);
    return e;
}

}  // namespace

std::optional<ClockEvent> MasterSearch::update(std::uint64_t now_ns, bool helper_up, bool following,
                                               const masters::ForeignMasters& masters) {
    // A stopped helper clears the spell just as a followed master does, so time without a helper
    // never counts towards the patience.
    if (following || !helper_up) {
        spell_start_ns_.reset();
        checked_ = told_none_ = told_other_ = false;
        return std::nullopt;
    }
    if (!spell_start_ns_) {
        spell_start_ns_ = now_ns;
    }
    if (now_ns - *spell_start_ns_ < patience_ns_) {
        return std::nullopt;
    }
    // From here deadline() returns nothing. The start plus the patience stays in the past for the
    // rest of the spell, and a caller waiting on it would be woken again and again.
    checked_ = true;
    std::vector<std::uint8_t> domains = masters.domains();
    if (std::ranges::find(domains, domain_) != domains.end()) {
        return std::nullopt;  // heard here, only not (yet) qualified
    }
    if (!domains.empty() && !told_other_) {
        // Both flags are set because masters heard elsewhere rule out a later "no master heard".
        // The reverse order stays possible: a spell that reported silence can still report another
        // domain afterwards.
        told_other_ = told_none_ = true;
        ClockEvent e = search_event(ClockEvent::Kind::other_domain, now_ns,
                                    fmt::format("no master in domain {}; heard masters in domain {}",
                                                domain_, fmt::join(domains, ", ")));
        // The list is moved only after the reason text has been formatted from it.
        e.domains = std::move(domains);
        return e;
    }
    if (domains.empty() && !told_none_) {
        told_none_ = true;
        return search_event(ClockEvent::Kind::no_master, now_ns,
                            fmt::format("no master heard: no ANNOUNCE in any domain for {:.1f} s "
                                        "(looking for domain {})",
                                        static_cast<double>(now_ns - *spell_start_ns_) * 1e-9, domain_));
    }
    return std::nullopt;
}

std::optional<std::uint64_t> MasterSearch::deadline() const {
    if (!spell_start_ns_ || checked_) {
        return std::nullopt;
    }
    return *spell_start_ns_ + patience_ns_;
}

}  // namespace mivo_ptp
