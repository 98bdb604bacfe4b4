// Test support: runs code with descriptor 2 pointed at a pipe and decodes the
// log records it wrote.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mivo_ptp_helper::testing {

struct DecodedRecord {
    int level;
    std::string file;
    std::string module_path;
    std::uint32_t line;
    std::string text;
};

// Decodes a whole record stream; fails the test on a stray byte.
inline std::vector<DecodedRecord> decode_records(const std::string& s) {
    std::vector<DecodedRecord> out;
    auto u16 = [&](std::size_t at) { return (static_cast<std::uint8_t>(s[at]) << 8) | static_cast<std::uint8_t>(s[at + 1]); };
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (s.size() - pos < 11) {
            ADD_FAILURE() << "stray bytes at the end of the record stream";
            break;
        }
        std::size_t len = static_cast<std::size_t>(u16(pos));
        std::size_t end = pos + 2 + len;
        std::size_t f = static_cast<std::size_t>(u16(pos + 3));
        std::size_t m_at = pos + 5 + f;
        if (end > s.size() || m_at + 2 > end) {
            ADD_FAILURE() << "malformed record at offset " << pos;
            break;
        }
        std::size_t m = static_cast<std::size_t>(u16(m_at));
        std::size_t line_at = m_at + 2 + m;
        if (line_at + 4 > end) {
            ADD_FAILURE() << "malformed record at offset " << pos;
            break;
        }
        DecodedRecord r;
        r.level = static_cast<std::uint8_t>(s[pos + 2]);
        r.file = s.substr(pos + 5, f);
        r.module_path = s.substr(m_at + 2, m);
        r.line = (static_cast<std::uint32_t>(u16(line_at)) << 16) | static_cast<std::uint32_t>(u16(line_at + 2));
        r.text = s.substr(line_at + 4, end - line_at - 4);
        out.push_back(std::move(r));
        pos = end;
    }
    return out;
}

// Runs `body` with descriptor 2 on a pipe; returns the raw bytes written.
// The pipe must hold everything written (keep test output small).
template <typename F>
std::string capture_stderr(F&& body) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    int saved = ::dup(2);
    ::dup2(p[1], 2);
    ::close(p[1]);
    body();
    ::dup2(saved, 2);
    ::close(saved);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(p[0]);
    return out;
}

template <typename F>
std::vector<DecodedRecord> capture_records(F&& body) {
    return decode_records(capture_stderr(std::forward<F>(body)));
}

}  // namespace mivo_ptp_helper::testing
