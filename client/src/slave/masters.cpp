#include "slave/masters.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "slave/bmca.hpp"

namespace mivo_ptp::masters {
namespace {

/// An announce interval of 2^log seconds in ns; the log is held to what
/// 1588 profiles use, so that a wild value cannot overflow.
double interval_ns(std::int8_t log_interval) {
    return std::ldexp(1e9, std::clamp<int>(log_interval, -7, 7));
}

bmca::DataSet data_set(const Heard& h) {
    return {h.announce, h.port_identity, h.interface_index};
}

}  // namespace

std::optional<std::uint64_t> Heard::expiry(int receipt_timeout) const {
    if (recent_ns.empty()) {
        return std::nullopt;
    }
    // The first moment at which qualified_at() says no.
    return recent_ns.back() +
           static_cast<std::uint64_t>(receipt_timeout * interval_ns(log_announce_interval)) + 1;
}

bool Heard::qualified_at(std::uint64_t now_ns, int receipt_timeout) const {
    if (announce.steps_removed >= MAX_STEPS_REMOVED || recent_ns.size() < FOREIGN_MASTER_THRESHOLD) {
        return false;
    }
    double interval = interval_ns(log_announce_interval);
    double since_last = static_cast<double>(now_ns - std::min(now_ns, recent_ns.back()));
    double span = static_cast<double>(recent_ns.back() - recent_ns.front());
    return since_last <= receipt_timeout * interval &&
           span <= FOREIGN_MASTER_TIME_WINDOW * interval;
}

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

Change ForeignMasters::hear(const message::ReceivedMessage& m) {
    const mivo_ptp::PtpHeader& h = m.header;
    Heard* known = find_mutable(h.source_port_identity, h.domain_number);
    if (h.message_type == mivo_ptp::PTP_SYNC) {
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
    Heard next = known != nullptr ? *known : Heard{};
    next.port_identity = h.source_port_identity;
    next.domain = h.domain_number;
    next.interface_index = m.interface_index;
    next.announce = *m.announce;
    next.flag_field = h.flag_field;
    next.log_announce_interval = h.log_message_interval;
    ++next.announces;
    next.recent_ns.push_back(m.receive_time);
    if (next.recent_ns.size() > FOREIGN_MASTER_THRESHOLD) {
        next.recent_ns.erase(next.recent_ns.begin());
    }
    if (known == nullptr) {
        heard_.push_back(std::move(next));
        return Change::New;
    }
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
    std::ranges::sort(out);
    auto [first, last] = std::ranges::unique(out);
    out.erase(first, last);
    return out;
}

}  // namespace mivo_ptp::masters
