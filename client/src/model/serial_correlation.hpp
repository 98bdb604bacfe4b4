// Residuals that follow each other (a load that lasts, a queue that drains)
// carry less news than independent ones: a standard error computed as if
// they were independent is widened by sqrt((1 + rho) / (1 - rho)) for their
// lag-1 autocorrelation rho, as for noise of the first-order autoregressive
// kind. Shared by the monitor's estimate and the clock's estimator.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace mivo_ptp::serial_correlation {

/// Beyond this the residuals are a drift of their own, not noise.
inline constexpr double MAX_CORRELATION = 0.9;

inline double widening_factor(const std::vector<double>& residuals) {
    double lagged = 0;
    double squares = 0;
    for (std::size_t i = 0; i < residuals.size(); ++i) {
        squares += residuals[i] * residuals[i];
        if (i > 0) {
            lagged += residuals[i] * residuals[i - 1];
        }
    }
    if (squares <= 0) {
        return 1;
    }
    double rho = std::clamp(lagged / squares, 0.0, MAX_CORRELATION);
    return std::sqrt((1 + rho) / (1 - rho));
}

}  // namespace mivo_ptp::serial_correlation
