// The time page reader behind the C API (mivo_ptp_time.h). The reading is
// written only as far as the caller's `size` reaches, as the clock's structs
// are, so that an older program keeps working with a newer library.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "c_api/support_c.hpp"
#include "mivo_ptp_time.h"
#include "mivo_ptp/time_reader.hpp"

// Gives C callers a handle around the C++ time page reader and turns its results into plain
// structs and codes. Opening allocates the handle, which the caller keeps until it closes it; in
// between, it can be read any number of times or reopened in place. Both read calls check their
// arguments and then share one function, which picks the C++ call, converts the reading and copies
// as much as the caller's struct holds. Failures come back as codes or as text in the caller's
// buffer.
struct mivo_ptp_time_reader {
    mivo_ptp::TimeReader reader;
};

namespace {

namespace tp = mivo_ptp::time_page;

// The freshness is cast straight to the C status and back, so the numbers on both sides must
// agree.
static_assert(MIVO_PTP_TIME_FRESH == static_cast<int>(tp::Freshness::fresh));
static_assert(MIVO_PTP_TIME_STALE == static_cast<int>(tp::Freshness::stale));
static_assert(MIVO_PTP_TIME_ENDED == static_cast<int>(tp::Freshness::ended));
static_assert(MIVO_PTP_TIME_REPLACED == static_cast<int>(tp::Freshness::replaced));

// The error codes in the order of PageError.
constexpr int ERROR_CODES[] = {MIVO_PTP_TIME_EMAGIC, MIVO_PTP_TIME_EVERSION, MIVO_PTP_TIME_ESIZE,
                               MIVO_PTP_TIME_EBUSY, MIVO_PTP_TIME_ECONTENT};
// Catches an error added after `content` without a code here, which would make the lookup in fill
// run past the array.
static_assert(static_cast<int>(tp::PageError::content) + 1 == std::size(ERROR_CODES));

mivo_ptp_time_reading c_reading(const tp::PageReading& r) noexcept {
    // Zeroed first, so the UTC fields read 0 when the page has no UTC. The size and the path's
    // quality are left to fill.
    mivo_ptp_time_reading o{};
    o.monotonic_ns = r.monotonic_ns;
    o.seconds = r.reading.time.seconds;
    o.nanoseconds = r.reading.time.nanoseconds;
    o.bound_ns = r.reading.bound_ns;
    o.expected_error_ns = r.reading.expected_error_ns;
    o.max_error_ns = r.reading.max_error_ns;
    o.state = static_cast<int>(r.reading.state);
    o.status = static_cast<int>(r.freshness);
    o.updated_ns = r.updated_ns;
    o.valid_until_ns = r.valid_until_ns;
    if (r.reading.utc) {
        o.utc_valid = 1;
        o.utc_seconds = r.reading.utc->seconds;
        o.utc_nanoseconds = r.reading.utc->nanoseconds;
    }
    o.has_master = r.has_master;
    std::memcpy(o.master_clock_identity, r.master.clock_identity.data(), 8);
    o.master_port_number = r.master.port_number;
    return o;
}

/// Whether the caller's struct holds the path's quality: then the page is
/// read with it (a longer copy), else for the time alone.
bool wants_path(const mivo_ptp_time_reading* out) noexcept {
    // True from 160 + 40 = 200 bytes on, when both directions fit.
    return out->size >= offsetof(mivo_ptp_time_reading, to_master) + sizeof out->to_master;
}

// A null time means now. On an error it returns before touching `out`, so the caller's earlier
// reading stays.
int fill(const mivo_ptp::TimeReader& reader, const std::uint64_t* monotonic_ns, mivo_ptp_time_reading* out) noexcept {
    mivo_ptp::PathQuality to_slave, to_master;
    std::expected<tp::PageReading, tp::PageError> r =
        !wants_path(out) ? (monotonic_ns != nullptr ? reader.at(*monotonic_ns) : reader.now())
        : monotonic_ns != nullptr ? reader.at(*monotonic_ns, to_slave, to_master)
                                  : reader.now(to_slave, to_master);
    if (!r) {
        return ERROR_CODES[static_cast<int>(r.error())];
    }
    mivo_ptp_time_reading full = c_reading(*r);
    full.to_slave = mivo_ptp::c_api::c_path_quality(to_slave);
    full.to_master = mivo_ptp::c_api::c_path_quality(to_master);
    // Kept because the copy below overwrites `size` in the caller's struct too; it has to get its
    // own value back.
    std::size_t size = out->size;
    full.size = size;
    // A shorter struct gets just its own fields. If it is longer than the library's, the bytes
    // beyond are left as they were.
    std::memcpy(out, &full, std::min(size, sizeof full));
    return MIVO_PTP_TIME_OK;
}

bool usable(const mivo_ptp_time_reader* reader, const mivo_ptp_time_reading* out) noexcept {
    // The smallest struct accepted is 40 bytes, which reaches through bound_ns. The null test must
    // come before `size` is read.
    return reader != nullptr && out != nullptr && out->size >= offsetof(mivo_ptp_time_reading, state);
}

}  // namespace

extern "C" {

const char* mivo_ptp_time_strerror(int code) {
    switch (code) {
        case MIVO_PTP_TIME_OK:
            return "success";
        case MIVO_PTP_TIME_EINVAL:
            return "invalid argument";
    }
    // Searches the table backwards: the index at which the code stands is the PageError value.
    for (std::size_t i = 0; i < std::size(ERROR_CODES); ++i) {
        if (ERROR_CODES[i] == code) {
            return tp::page_error_name(static_cast<tp::PageError>(i)).data();
        }
    }
    return "unknown error";
}

const char* mivo_ptp_time_status_name(int status) {
    // Checked before the cast, as a C caller can pass any int.
    if (status < MIVO_PTP_TIME_FRESH || status > MIVO_PTP_TIME_REPLACED) {
        return "unknown";
    }
    return tp::freshness_name(static_cast<tp::Freshness>(status)).data();
}

mivo_ptp_time_reader* mivo_ptp_time_open(const char* name, char* error, size_t error_size) {
    // An exception must not pass into C code, so running out of memory becomes a null result with
    // a text.
    try {
        if (name == nullptr) {
            mivo_ptp::c_api::copy_text("no instance name", error, error_size);
            return nullptr;
        }
        std::expected<mivo_ptp::TimeReader, std::string> reader = mivo_ptp::TimeReader::open(name);
        if (!reader) {
            mivo_ptp::c_api::copy_text(reader.error(), error, error_size);
            return nullptr;
        }
        return new mivo_ptp_time_reader{std::move(*reader)};
    } catch (const std::bad_alloc&) {
        mivo_ptp::c_api::copy_text("out of memory", error, error_size);
        return nullptr;
    }
}

int mivo_ptp_time_now(const mivo_ptp_time_reader* reader, mivo_ptp_time_reading* out) {
    if (!usable(reader, out)) {
        return MIVO_PTP_TIME_EINVAL;
    }
    return fill(reader->reader, nullptr, out);
}

int mivo_ptp_time_at(const mivo_ptp_time_reader* reader, uint64_t monotonic_ns, mivo_ptp_time_reading* out) {
    if (!usable(reader, out)) {
        return MIVO_PTP_TIME_EINVAL;
    }
    return fill(reader->reader, &monotonic_ns, out);
}

int mivo_ptp_time_reopen(mivo_ptp_time_reader* reader, char* error, size_t error_size) {
    if (reader == nullptr) {
        mivo_ptp::c_api::copy_text("no reader", error, error_size);
        return -1;
    }
    try {
        // Works on the reader inside the handle, so the caller's pointer stays the same.
        std::expected<void, std::string> done = reader->reader.reopen();
        if (!done) {
            mivo_ptp::c_api::copy_text(done.error(), error, error_size);
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        mivo_ptp::c_api::copy_text("out of memory", error, error_size);
        return -1;
    }
}

// Deleting a null pointer does nothing, so closing a reader that failed to open is allowed.
void mivo_ptp_time_close(mivo_ptp_time_reader* reader) { delete reader; }

}  // extern "C"
