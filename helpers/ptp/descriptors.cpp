// Closing inherited descriptors.
#include "descriptors.hpp"

#include <algorithm>

#include <sys/resource.h>
#include <unistd.h>

namespace mivo_ptp_helper::descriptors {

namespace {

// Above the kernel's default fs.nr_open no descriptor can exist unless the
// administrator raised it; the loop stays bounded either way.
constexpr rlim_t MAX_LOOPED_DESCRIPTORS = 1U << 20;

// The slow way: every number up to the hard limit, since a descriptor may
// have been opened before the soft limit was lowered.
void close_each_from(unsigned lowest) {
    rlimit limit{};
    rlim_t end = MAX_LOOPED_DESCRIPTORS;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY) {
        end = std::min(limit.rlim_max, MAX_LOOPED_DESCRIPTORS);
    }
    for (rlim_t fd = lowest; fd < end; ++fd) {
        (void)::close(static_cast<int>(fd));
    }
}

}  // namespace

void close_from(unsigned lowest) {
    if (::close_range(lowest, ~0U, 0) != 0) {
        close_each_from(lowest);
    }
}

}  // namespace mivo_ptp_helper::descriptors
