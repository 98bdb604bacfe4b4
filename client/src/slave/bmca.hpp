// The data set comparison of IEEE 1588's best master clock algorithm: which
// of two masters heard through ANNOUNCE messages a slave should follow. Pure,
// so that each rule can be checked on a pair of data sets.
//
// Different grandmasters: lower priority1, clockClass, clockAccuracy,
// offsetScaledLogVariance, priority2, then grandmaster identity wins, in that
// order. The same grandmaster by two paths: fewer steps removed wins, then
// the lower sender port identity, then the lower receiving port (here: the
// helper's interface position). The standard's cases in which a sender is
// the receiving port itself cannot happen here: the monitor is never master.
#pragma once

#include <cstdint>

#include "mivo_ptp/ptp.hpp"

namespace mivo_ptp::bmca {

struct DataSet {
    mivo_ptp::AnnounceFields announce;
    mivo_ptp::PortIdentity sender;
    std::uint8_t receiver = 0;
};

/// Negative when `a` is the better master, positive when `b` is, 0 when they
/// are the same data set.
int compare(const DataSet& a, const DataSet& b);

}  // namespace mivo_ptp::bmca
