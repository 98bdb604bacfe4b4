// The time page as files: a writer's page is what a reader of another
// mapping reads, with the mode asked for; a writer that starts again
// replaces the page so that readers of the old one notice and can reopen;
// a clean end marks the page ended; files that are no page fail at open
// with the reason; and the C reader gives the same.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "driver/time_page_writer.hpp"
#include "mivo_ptp_time.h"
#include "mivo_ptp/time_reader.hpp"

namespace mivo_ptp {
namespace {

namespace tp = time_page;

// Each test gets a fresh directory of its own, so the fixed name "inst" never meets a page left by
// another test and the directory's entries can be counted.
class TimePageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() overwrites the six X's in place, so it needs a writable string; dir is set
        // only once the directory exists.
        std::string pattern = (std::filesystem::temp_directory_path() / "time-page-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string page_path() const { return dir + "/inst"; }
    // The temporary stream is flushed and closed at the end of the statement, so the bytes are in
    // the file before a reader opens it.
    void write_file(const std::string& bytes) const {
        std::ofstream(page_path(), std::ios::binary) << bytes;
    }
    std::string dir;
};

// A mapped snapshot with no rate set: time advances one to one with the monotonic clock and the
// bound stays at the 100 ns allowance. At base + 5 it reads 1,700,000,000 s and 5 + 5 = 10 ns.
ClockSnapshot locked_at(std::uint64_t base) {
    ClockSnapshot s;
    s.generation = 3;
    s.state = ClockState::locked;
    s.mapped = true;
    s.base_monotonic_ns = base;
    s.base_time = {1'700'000'000, 5};
    s.allowance_ns = 100;
    s.has_master = true;
    s.master.port_identity = {{1, 2, 3, 4, 5, 6, 7, 8}, 1};
    return s;
}

std::uint64_t monotonic_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

TEST_F(TimePageFiles, ReaderSeesWhatTheWriterPublishes) {
    std::expected<TimePageWriter, std::string> writer = TimePageWriter::create(dir, "inst", 0640);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    struct stat st {};
    ASSERT_EQ(::stat(page_path().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. create() sets the mode again with fchmod(),
    // so even a umask of 077 would leave 0640 here.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), tp::PAGE_SIZE);

    std::expected<TimeReader, std::string> reader = TimeReader::open(page_path());
    ASSERT_TRUE(reader.has_value()) << reader.error();
    // create() has already written a live body from a default snapshot, so the page is fresh
    // before any publish() although it carries no time yet.
    std::expected<tp::PageReading, tp::PageError> first = reader->now();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->freshness, tp::Freshness::fresh);
    EXPECT_EQ(first->reading.bound_ns, UNBOUNDED_NS) << "no time before the first snapshot";

    std::uint64_t now = monotonic_now();
    ClockSnapshot s = locked_at(now);
    writer->publish(s, now);
    // Reading at a chosen instant instead of now() makes the result exact: 1 ms after the base the
    // time is 1,700,000,000 s and 1,000,005 ns.
    std::expected<tp::PageReading, tp::PageError> r = reader->at(now + 1'000'000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->reading.time, s.at(now + 1'000'000).time);
    EXPECT_EQ(r->reading.state, ClockState::locked);
    EXPECT_EQ(r->freshness, tp::Freshness::fresh);
    EXPECT_EQ(r->master, s.master.port_identity);
    // The validity period excludes its end: a reading exactly VALIDITY_NS after publishing is
    // already stale.
    EXPECT_EQ(reader->at(now + tp::VALIDITY_NS)->freshness, tp::Freshness::stale);

    // The body is stamped with the current time, so the reading that follows shows the page's
    // status and not a passed deadline.
    writer->end(s, monotonic_now());
    EXPECT_EQ(reader->now()->freshness, tp::Freshness::ended);
}

TEST_F(TimePageFiles, AWriterStartingAgainReplacesThePageUnderItsReaders) {
    std::expected<TimePageWriter, std::string> first = TimePageWriter::create(dir, "inst", 0644);
    ASSERT_TRUE(first.has_value()) << first.error();
    std::expected<TimeReader, std::string> reader = TimeReader::open(page_path());
    ASSERT_TRUE(reader.has_value()) << reader.error();
    // The first writer and the reader still map the old file, which lives on without its name;
    // create() marks that file through the descriptor it opened before the rename.
    std::expected<TimePageWriter, std::string> second = TimePageWriter::create(dir, "inst", 0644);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(reader->now()->freshness, tp::Freshness::replaced);
    ASSERT_TRUE(reader->reopen().has_value());
    EXPECT_EQ(reader->now()->freshness, tp::Freshness::fresh);
    // The iterator also lists dot files, so a leftover ".inst.<pid>.new" would raise the count to
    // 2.
    EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(dir), {}).size(), 1u)
        << "no temporary file is left";
}

TEST_F(TimePageFiles, OpeningAFileThatIsNoPageSaysWhy) {
    // A page of the right size with only zeros gets past the size check, so that case reaches the
    // check of the magic.
    std::string page(tp::PAGE_SIZE, '\0');
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, "No such file or directory"},
        {"truncated", [&] { write_file(page.substr(0, 100)); }, "100 bytes, not 256"},
        {"empty", [&] { write_file(""); }, "0 bytes, not 256"},
        {"zeros", [&] { write_file(page); }, "wrong magic"},
        {"a directory", [&] { std::filesystem::create_directory(page_path()); }, "not a time page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left a file or a directory under this name, and
        // create_directory() fails on an existing file; remove_all() clears both and accepts a
        // missing path.
        std::filesystem::remove_all(page_path());
        c.make();
        std::expected<TimeReader, std::string> reader = TimeReader::open(page_path());
        ASSERT_FALSE(reader.has_value());
        EXPECT_NE(reader.error().find(page_path()), std::string::npos) << reader.error();
        EXPECT_NE(reader.error().find(c.want), std::string::npos) << reader.error();
    }
}

TEST(TimePagePath, NamesAnInstanceUnderTheRunDirectoryOrTakesAPath) {
    EXPECT_EQ(time_page_path("default").value(), "/run/mivo-ptp/default");
    EXPECT_EQ(time_page_path("./x").value(), "./x");
    EXPECT_FALSE(time_page_path("").has_value());
    EXPECT_FALSE(time_page_path("..").has_value());
    // The instance name is checked before any file is made, so this call leaves nothing in /tmp.
    EXPECT_FALSE(TimePageWriter::create("/tmp", "a/b", 0644).has_value());
}

TEST_F(TimePageFiles, CReaderGivesTheTimeAndItsStatus) {
    std::expected<TimePageWriter, std::string> writer = TimePageWriter::create(dir, "inst", 0644);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    std::uint64_t now = monotonic_now();
    ClockSnapshot s = locked_at(now);
    s.master.timescale = Timescale::ptp;
    s.master.utc_offset = 37;
    s.master.utc_offset_valid = true;
    // The two directions differ in every value, so swapped directions or fields would show in the
    // checks below.
    s.to_slave = {true, 20'000.5, 300, 2'000, 0.25};
    s.to_master = {false, 21'000, 350, 2'500, 1};
    writer->publish(s, now);

    char error[256] = "";
    mivo_ptp_time_reader* reader = mivo_ptp_time_open(page_path().c_str(), error, sizeof error);
    ASSERT_NE(reader, nullptr) << error;
    mivo_ptp_time_reading r{};
    // The caller states its struct's size before each call, and the library writes no further than
    // that.
    r.size = sizeof r;
    ASSERT_EQ(mivo_ptp_time_at(reader, now + 5, &r), MIVO_PTP_TIME_OK);
    EXPECT_EQ(r.seconds, 1'700'000'000);
    EXPECT_EQ(r.nanoseconds, 10u);
    EXPECT_EQ(r.bound_ns, 100u);
    EXPECT_EQ(r.status, MIVO_PTP_TIME_FRESH);
    EXPECT_STREQ(mivo_ptp_time_status_name(r.status), "fresh");
    EXPECT_EQ(r.utc_valid, 1);
    // UTC is the PTP time less the master's offset: 1,700,000,000 - 37 = 1,699,999,963 s.
    EXPECT_EQ(r.utc_seconds, 1'700'000'000 - 37);
    EXPECT_EQ(r.has_master, 1);
    EXPECT_EQ(r.master_clock_identity[7], 8);
    EXPECT_EQ(r.to_slave.floor_found, 1);
    EXPECT_EQ(r.to_slave.floor_ns, 20'000.5);
    EXPECT_EQ(r.to_slave.queueing_p50_ns, 300);
    EXPECT_EQ(r.to_slave.queueing_p99_ns, 2'000);
    EXPECT_EQ(r.to_slave.share_used, 0.25);
    EXPECT_EQ(r.to_master.floor_found, 0);
    EXPECT_EQ(r.to_master.floor_ns, 21'000);
    EXPECT_EQ(r.to_master.share_used, 1);
    // Clearing the struct also zeroes its size, which must be set again before the next call.
    r = mivo_ptp_time_reading{};
    r.size = sizeof r;
    ASSERT_EQ(mivo_ptp_time_now(reader, &r), MIVO_PTP_TIME_OK);
    EXPECT_GE(r.monotonic_ns, now);
    EXPECT_EQ(r.to_master.queueing_p99_ns, 2'500) << "now() carries the path too";

    mivo_ptp_time_reading before_path{};
    // The offset of to_slave is the size of a struct that ends just before it. The -1 set beyond
    // that size must survive the call, while the fields before it are still filled.
    before_path.size = offsetof(mivo_ptp_time_reading, to_slave);  // a caller from before the path
    before_path.to_slave.floor_ns = -1;
    ASSERT_EQ(mivo_ptp_time_now(reader, &before_path), MIVO_PTP_TIME_OK);
    EXPECT_EQ(before_path.bound_ns, 100u);
    EXPECT_EQ(before_path.to_slave.floor_ns, -1) << "written past the caller's size";

    mivo_ptp_time_reading old{};
    old.size = offsetof(mivo_ptp_time_reading, status);  // a caller from before `status`
    old.status = 99;
    ASSERT_EQ(mivo_ptp_time_now(reader, &old), MIVO_PTP_TIME_OK);
    EXPECT_EQ(old.status, 99) << "written past the caller's size";
    // Eight bytes are too few for a reading, so the call is refused instead of filled in part.
    old.size = 8;
    EXPECT_EQ(mivo_ptp_time_now(reader, &old), MIVO_PTP_TIME_EINVAL);
    EXPECT_EQ(mivo_ptp_time_now(nullptr, &r), MIVO_PTP_TIME_EINVAL);
    EXPECT_STREQ(mivo_ptp_time_strerror(MIVO_PTP_TIME_EBUSY), "writer busy");
    mivo_ptp_time_close(reader);

    EXPECT_EQ(mivo_ptp_time_open((dir + "/none").c_str(), error, sizeof error), nullptr);
    EXPECT_NE(std::string(error).find("No such file"), std::string::npos) << error;
    // Closing a null reader is allowed, so a caller need not test for a failed open first.
    mivo_ptp_time_close(nullptr);
}

}  // namespace
}  // namespace mivo_ptp
