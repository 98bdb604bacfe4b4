// Failure reports of the fuzz targets.
#include "support.hpp"

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace mivo_fuzz {

namespace {

// The value 2 also means that no duplicate has been kept yet.
int report_fd = 2;

// Loops because a write may take only part of the text; on an error it gives up silently.
void write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n <= 0) {
            return;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void keep_report_stream() {
    // A second call must not duplicate again, as descriptor 2 may be redirected by then.
    if (report_fd != 2) {
        return;
    }
    int fd = ::dup(2);
    if (fd >= 0) {
        report_fd = fd;
    }
}

void fail(std::string_view what, std::string_view detail) {
    std::string line = "broken invariant: " + std::string(what);
    if (!detail.empty()) {
        line += " (" + std::string(detail) + ")";
    }
    line += "\n";
    write_all(report_fd, line);
    std::abort();
}

}  // namespace mivo_fuzz
