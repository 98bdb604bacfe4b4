// Test support: standard input as a pipe that holds the given bytes, then
// end of input, for the code that reads the main process's frames.
#pragma once

#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace mivo_ptp_helper {

struct StdinPipe {
    int r = -1;
    explicit StdinPipe(const std::vector<std::uint8_t>& data) {
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
        EXPECT_EQ(::write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(p[1]);
        r = p[0];
    }
    StdinPipe(const StdinPipe&) = delete;
    StdinPipe& operator=(const StdinPipe&) = delete;
    ~StdinPipe() { ::close(r); }
    /// What the reader left in the pipe.
    std::vector<std::uint8_t> rest() const {
        std::vector<std::uint8_t> out;
        std::uint8_t b[4096];
        for (ssize_t n; (n = ::read(r, b, sizeof b)) > 0;) out.insert(out.end(), b, b + n);
        return out;
    }
};

}  // namespace mivo_ptp_helper
