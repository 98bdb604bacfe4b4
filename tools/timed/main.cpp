// mivo-ptp-timed: one PTP time for every process on a host. See daemon.hpp
// for the run, docs/time-page.md for the page it writes.
#include <expected>

#include "daemon.hpp"
#include "options.hpp"

int main(int argc, char** argv) {
    std::expected<mivo_ptp_timed::Options, int> options = mivo_ptp_timed::parse(argc, argv);
    if (!options) {
        return options.error();
    }
    return mivo_ptp_timed::run(std::move(*options));
}
