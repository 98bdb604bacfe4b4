/*
 * Keeps a bounded table of the master ports heard and picks the best qualified one per domain.
 * hear() drops expired entries, finds or makes the entry for an ANNOUNCE and lets take_announce
 * update it; a SYNC touches just the two-step flag of a known entry. The receive times gathered
 * there drive qualified_at, expiry and forget_at, which measure in the master's announce interval.
 * best() filters by qualification and ranks what is left with bmca::compare. Pointers into the
 * table hold until an entry is added or removed.
 */
#include "slave/masters.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "mivo_ptp/wire.hpp"
#include "slave/bmca.hpp"

namespace mivo_ptp::masters {
namespace {

/// An announce interval of 2^log seconds in ns; the log is held to what
/// 1588 profiles use, so that a wild value cannot overflow.
double interval_ns(std::int8_t log_interval) {
    // A log of 1 gives 2e9 ns; 127 is held to 7 and gives 128 s.
    return std::ldexp(1e9, std::clamp<int>(log_interval, -7, 7));
}

bmca::DataSet data_set(const Heard& h) {
    return {h.announce, h.port_identity, h.interface_index};
}

}  // namespace

// With a timeout of 3 and a log of 1 this is the last receive time plus 6 s and 1 ns; the extra
// nanosecond is there because qualified_at still accepts exactly 6 s.
std::optional<std::uint64_t> Heard::expiry(int receipt_timeout) const {
    if (recent_ns.empty()) {
        return std::nullopt;
    }
    // The first moment at which qualified_at() says no.
    return recent_ns.back() +
           static_cast<std::uint64_t>(receipt_timeout * interval_ns(log_announce_interval)) + 1;
}

std::optional<std::uint64_t> Heard::forget_at(int receipt_timeout) const {
    if (recent_ns.empty()) {
        return std::nullopt;
    }
    // The longer span wins: with 3 and 4 an entry stays for 4 intervals, one more than it
    // qualifies, because the next ANNOUNCE could still pair with the last one inside the window.
    int intervals = std::max(receipt_timeout, FOREIGN_MASTER_TIME_WINDOW);
    return recent_ns.back() +
           static_cast<std::uint64_t>(intervals * interval_ns(log_announce_interval)) + 1;
}

bool Heard::heard_elsewhere_on(std::uint8_t interface) const {
    return interface != interface_index &&
           std::ranges::find(paths, interface, &Path::interface_index) != paths.end();
}

bool Heard::qualified_at(std::uint64_t now_ns, int receipt_timeout) const {
    // The size test also guards back() and front() below against an empty list.
    if (announce.steps_removed >= MAX_STEPS_REMOVED || recent_ns.size() < FOREIGN_MASTER_THRESHOLD) {
        return false;
    }
    double interval = interval_ns(log_announce_interval);
    // A now_ns before the last receive time counts as 0 elapsed instead of wrapping to a huge
    // unsigned value.
    double since_last = static_cast<double>(now_ns - std::min(now_ns, recent_ns.back()));
    double span = static_cast<double>(recent_ns.back() - recent_ns.front());
    return since_last <= receipt_timeout * interval &&
           span <= FOREIGN_MASTER_TIME_WINDOW * interval;
}

// Paths, announce interval and reception counters are left out as well, so a change in those alone
// is not reported as Changed.
bool Heard::same_data(const Heard& o) const {
    auto key = [](const Heard& h) {
        const mivo_ptp::AnnounceFields& a = h.announce;
        return std::tuple(a.current_utc_offset, a.grandmaster_priority_1, a.clock_class,
                          a.clock_accuracy, a.offset_scaled_log_variance, a.grandmaster_priority_2,
                          a.grandmaster_identity, a.steps_removed, a.time_source,
                          h.flag_field, h.interface_index, h.two_step);
    };
    return key(*this) == key(o);
}

namespace {

// One lookup for both constnesses of the table.
template <typename Table>
auto* find_in(Table& heard, const mivo_ptp::PortIdentity& port, std::uint8_t domain) {
    // Port and domain together are the key: one port heard in two domains has two entries.
    auto found = std::ranges::find_if(heard, [&](const Heard& h) {
        return h.port_identity == port && h.domain == domain;
    });
    return found == heard.end() ? nullptr : &*found;
}

}  // namespace

Heard* ForeignMasters::find_mutable(const mivo_ptp::PortIdentity& port, std::uint8_t domain) {
    return find_in(heard_, port, domain);
}

const Heard* ForeignMasters::find(const mivo_ptp::PortIdentity& port, std::uint8_t domain) const {
    return find_in(heard_, port, domain);
}

namespace {

double timeout_ns(const Heard& h, int receipt_timeout) {
    return receipt_timeout * interval_ns(h.log_announce_interval);
}

/// Notes an ANNOUNCE on `interface_index`; the oldest path gives way to a
/// new one beyond MAX_PATHS.
void note_path(Heard& h, std::uint8_t interface_index, std::uint64_t at) {
    auto found = std::ranges::find(h.paths, interface_index, &Path::interface_index);
    if (found != h.paths.end()) {
        found->last_ns = std::max(found->last_ns, at);
        return;
    }
    if (h.paths.size() == MAX_PATHS) {
        h.paths.erase(std::ranges::min_element(h.paths, {}, &Path::last_ns));
    }
    h.paths.push_back({interface_index, at});
}

/// The followed interface has gone a receipt timeout without an ANNOUNCE.
bool followed_path_lapsed(const Heard& h, std::uint64_t now_ns, int receipt_timeout) {
    // A followed interface that note_path has dropped from the list counts as lapsed too.
    auto found = std::ranges::find(h.paths, h.interface_index, &Path::interface_index);
    return found == h.paths.end() ||
           static_cast<double>(now_ns - std::min(now_ns, found->last_ns)) >
               timeout_ns(h, receipt_timeout);
}

// The same ANNOUNCE by another path (same sequence id, another interface)
// only tells that the path works.
void take_announce(Heard& h, const message::ReceivedMessage& m, int receipt_timeout,
                   std::int8_t own_log_announce_interval) {
    const mivo_ptp::PtpHeader& header = m.header;
    // Without the announces test, a fresh entry whose zeroed last_sequence_id matches the message
    // could pass for a copy.
    bool copy = h.announces > 0 && header.sequence_id == h.last_sequence_id &&
                m.interface_index != h.last_interface_index;
    // Noted before a copy is dropped, since a fallback interface may deliver nothing but copies.
    note_path(h, m.interface_index, m.receive_time);
    if (copy) {
        return;
    }
    h.port_identity = header.source_port_identity;
    h.domain = header.domain_number;
    h.announce = *m.announce;
    h.flag_field = header.flag_field;
    h.log_announce_interval = header.log_message_interval == mivo_ptp::wire::LOG_INTERVAL_UNSET
                                  ? own_log_announce_interval
                                  : header.log_message_interval;
    // Must follow the update of the announce interval, which sets the timeout. An ANNOUNCE on the
    // followed interface has just refreshed its path, so a switch happens when one arrives
    // elsewhere after that silence.
    if (h.announces == 0 || followed_path_lapsed(h, m.receive_time, receipt_timeout)) {
        h.interface_index = m.interface_index;
    }
    ++h.announces;
    h.last_sequence_id = header.sequence_id;
    h.last_interface_index = m.interface_index;
    h.recent_ns.push_back(m.receive_time);
    if (h.recent_ns.size() > FOREIGN_MASTER_THRESHOLD) {
        h.recent_ns.erase(h.recent_ns.begin());
    }
}

}  // namespace

void ForeignMasters::expire(std::uint64_t now_ns) {
    std::erase_if(heard_, [&](const Heard& h) {
        std::optional<std::uint64_t> until = h.forget_at(receipt_timeout_);
        return until && *until <= now_ns;
    });
}

// The caller must feed the returned entry an ANNOUNCE at once: the search below calls
// recent_ns.back() on unqualified entries, which needs at least one receive time.
Heard* ForeignMasters::room_for_new(std::uint64_t now_ns) {
    if (heard_.size() < MAX_FOREIGN_MASTERS) {
        return &heard_.emplace_back();
    }
    Heard* oldest = nullptr;
    for (Heard& h : heard_) {
        if (!h.qualified_at(now_ns, receipt_timeout_) &&
            (oldest == nullptr || h.recent_ns.back() < oldest->recent_ns.back())) {
            oldest = &h;
        }
    }
    if (oldest != nullptr) {
        *oldest = Heard{};
    }
    return oldest;
}

Change ForeignMasters::hear(const message::ReceivedMessage& m) {
    const mivo_ptp::PtpHeader& h = m.header;
    if (h.message_type == mivo_ptp::PTP_SYNC) {
        Heard* known = find_mutable(h.source_port_identity, h.domain_number);
        bool two_step = message::is_two_step(h);
        if (known == nullptr || known->two_step == two_step) {
            return Change::None;
        }
        // Learning the flag from the first SYNC is no change worth a line.
        bool flipped = known->two_step.has_value();
        known->two_step = two_step;
        return flipped ? Change::Changed : Change::None;
    }
    if (h.message_type != mivo_ptp::PTP_ANNOUNCE || !m.announce) {
        return Change::None;
    }
    // Expiring before the lookup keeps the pointer valid, and makes a master that returns after
    // being forgotten count as New.
    expire(m.receive_time);
    Heard* known = find_mutable(h.source_port_identity, h.domain_number);
    if (known == nullptr) {
        Heard* place = room_for_new(m.receive_time);
        if (place == nullptr) {
            return Change::None;
        }
        take_announce(*place, m, receipt_timeout_, own_log_announce_interval_);
        return Change::New;
    }
    // The update runs on a copy so that the old data is still there to compare with; the copy also
    // carries over the paths, counters and two-step flag.
    Heard next = *known;
    take_announce(next, m, receipt_timeout_, own_log_announce_interval_);
    bool same = known->same_data(next);
    *known = std::move(next);
    return same ? Change::None : Change::Changed;
}

std::optional<Heard> ForeignMasters::best(std::uint8_t domain, std::uint64_t now_ns) const {
    const Heard* best = nullptr;
    for (const Heard& h : heard_) {
        if (h.domain != domain || !h.qualified_at(now_ns, receipt_timeout_)) {
            continue;
        }
        // Strictly less, so on a tie the entry earlier in the table stays.
        if (best == nullptr || bmca::compare(data_set(h), data_set(*best)) < 0) {
            best = &h;
        }
    }
    return best != nullptr ? std::optional<Heard>(*best) : std::nullopt;
}

std::vector<std::uint8_t> ForeignMasters::domains() const {
    std::vector<std::uint8_t> out;
    for (const Heard& h : heard_) {
        out.push_back(h.domain);
    }
    // unique() removes just neighbouring duplicates, so the sort must come first: 5, 0, 5 becomes
    // 0, 5, 5 and then 0, 5.
    std::ranges::sort(out);
    auto [first, last] = std::ranges::unique(out);
    out.erase(first, last);
    return out;
}

}  // namespace mivo_ptp::masters
