/*
 * Gives each delay mechanism its text name, and "unknown" for a value outside the enumeration.
 */
#include "mivo_ptp/slave_options.hpp"

namespace mivo_ptp {

std::string_view delay_mechanism_name(DelayMechanism mechanism) {
    switch (mechanism) {
        case DelayMechanism::e2e:
            return "e2e";
        case DelayMechanism::hybrid:
            return "hybrid";
        case DelayMechanism::p2p:
            return "p2p";
    }
    return "unknown";
}

}  // namespace mivo_ptp
