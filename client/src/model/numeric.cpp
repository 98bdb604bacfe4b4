// Sums are taken around the means, not as raw sums of squares: the clock's
// points are relative to an origin but still reach 1e5 ns and more, where
// sum(x * y) - n * mean_x * mean_y loses the digits that matter.
#include "model/numeric.hpp"

#include <algorithm>
#include <cmath>

namespace mivo_ptp::numeric {

std::optional<Line> least_squares(std::span<const double> x, std::span<const double> y) {
    // Spans of unequal length give no line, because the loop below indexes both by x's size.
    if (x.size() < 2 || x.size() != y.size()) {
        return std::nullopt;
    }
    Line f;
    f.mean_x = mean(x);
    f.mean_y = mean(y);
    double sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        double dx = x[i] - f.mean_x;
        f.sxx += dx * dx;
        sxy += dx * (y[i] - f.mean_y);
    }
    // With every x the same, sxx is 0 and the slope would be 0/0.
    if (f.sxx <= 0) {
        return std::nullopt;
    }
    f.slope = sxy / f.sxx;
    return f;
}

double mean(std::span<const double> values) {
    double sum = 0;
    for (double v : values) {
        sum += v;
    }
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

double sample_sigma(std::span<const double> values) {
    if (values.size() < 2) {
        return 0;
    }
    double m = mean(values);
    double squares = 0;
    for (double v : values) {
        squares += (v - m) * (v - m);
    }
    return std::sqrt(squares / static_cast<double>(values.size() - 1));
}

double quantile(std::span<double> values, double p) {
    // The cast truncates to the lower rank without interpolating: p = 0.5 over 10 values gives 0.5
    // * 9 = 4.5, so index 4. On an empty span size() - 1 would wrap, hence the caller's duty to
    // pass at least one value.
    auto index = static_cast<std::size_t>(std::clamp(p, 0.0, 1.0) * static_cast<double>(values.size() - 1));
    auto at = values.begin() + static_cast<std::ptrdiff_t>(index);
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

// Uses partial ordering instead of a full sort. For {5, 1, 4, 2} the element at index 2 becomes 4,
// the two before it are no larger, their maximum is 2, and the result is (2 + 4) / 2 = 3. The span
// must not be empty, since *mid is read unconditionally.
double median(std::span<double> values) {
    auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    double upper = *mid;
    if (values.size() % 2 == 1) {
        return upper;
    }
    return (*std::max_element(values.begin(), mid) + upper) / 2;
}

double robust_sigma(std::span<const double> values, double centre, std::vector<double>& scratch) {
    scratch.clear();
    for (double v : values) {
        scratch.push_back(std::abs(v - centre));
    }
    // The empty check comes first because median() needs at least one value.
    return scratch.empty() ? 0 : MAD_TO_SIGMA * median(scratch);
}

double widening_factor(std::span<const double> residuals) {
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
    // Residuals {1, 1, -1, -1} give lagged 1 and squares 4, so rho is 0.25 and the factor about
    // 1.29. Negative correlation is clamped to 0, so the factor never drops below 1; the upper
    // clamp keeps 1 - rho away from 0 and the factor at about 4.36 or less.
    double rho = std::clamp(lagged / squares, 0.0, MAX_CORRELATION);
    return std::sqrt((1 + rho) / (1 - rho));
}

}  // namespace mivo_ptp::numeric
