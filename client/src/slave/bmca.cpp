/*
 * Compares two data sets as tuples, by the grandmasters' own fields when these are different
 * clocks and by the paths to it when both name the same one.
 */
#include "slave/bmca.hpp"

#include <algorithm>
#include <compare>
#include <tuple>

namespace mivo_ptp::bmca {
namespace {

int sign(std::strong_ordering order) {
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

std::uint64_t identity(const mivo_ptp::ClockIdentity& id) { return mivo_ptp::clock_identity_to_u64(id); }

int compare_grandmasters(const mivo_ptp::AnnounceFields& a, const mivo_ptp::AnnounceFields& b) {
    auto key = [](const mivo_ptp::AnnounceFields& f) {
        // The order of the fields is the rule: the first that differs decides, so priority 127
        // beats 128 whatever follows.
        return std::tuple(f.grandmaster_priority_1, f.clock_class, f.clock_accuracy,
                          f.offset_scaled_log_variance, f.grandmaster_priority_2,
                          identity(f.grandmaster_identity));
    };
    return sign(key(a) <=> key(b));
}

int compare_paths(const DataSet& a, const DataSet& b) {
    auto key = [](const DataSet& d) {
        return std::tuple(d.announce.steps_removed, identity(d.sender.clock_identity),
                          d.sender.port_number, d.receiver);
    };
    return sign(key(a) <=> key(b));
}

}  // namespace

int compare(const DataSet& a, const DataSet& b) {
    if (a.announce.grandmaster_identity != b.announce.grandmaster_identity) {
        return compare_grandmasters(a.announce, b.announce);
    }
    // With one grandmaster, its priorities and class play no part, even if the two messages differ
    // in them.
    return compare_paths(a, b);
}

}  // namespace mivo_ptp::bmca
