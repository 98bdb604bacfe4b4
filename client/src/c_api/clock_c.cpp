// The library clock behind the C API. The caller's structs are read and
// written field by field, and only as far as their `size` reaches, so that
// a program built against an older mivo_ptp.h (with fewer fields) and one
// built against a newer one both work with this library.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "c_api/clock_options_c.hpp"
#include "c_api/support_c.hpp"
#include "mivo_ptp_clock.h"
#include "mivo_ptp/clock.hpp"
#include "mivo_ptp/clock_profile.hpp"

// Wraps the C++ clock in a handle and turns its results, refusals and exceptions into plain C
// values. mivo_ptp_clock_new() merges the caller's options with the defaults, checks the result
// and only then opens the clock; the handle it returns belongs to the caller until
// mivo_ptp_clock_free(). Functions that fill a caller's struct first check with MIVO_FITS that its
// size covers the essential fields, build a complete struct locally and pass it to write_sized().
// The text of the last event taken is kept in the handle, because the C event carries only a
// pointer to it.
struct mivo_ptp_clock {
    mivo_ptp::Clock clock;
    /// The event last handed out, whose reason the caller may still read.
    std::string reason;
};

namespace {

namespace m = mivo_ptp;

// The C codes are the C++ enumerators' values, converted by a cast.
static_assert(MIVO_PTP_STATE_LISTENING == static_cast<int>(m::ClockState::listening));
static_assert(MIVO_PTP_STATE_LOCKING == static_cast<int>(m::ClockState::locking));
static_assert(MIVO_PTP_STATE_LOCKED == static_cast<int>(m::ClockState::locked));
static_assert(MIVO_PTP_STATE_HOLDOVER == static_cast<int>(m::ClockState::holdover));
static_assert(MIVO_PTP_CLOCK_EVENT_MASTER_CHANGED == static_cast<int>(m::ClockEvent::Kind::master_changed));
static_assert(MIVO_PTP_CLOCK_EVENT_STATE_CHANGED == static_cast<int>(m::ClockEvent::Kind::state_changed));
static_assert(MIVO_PTP_CLOCK_EVENT_STEP == static_cast<int>(m::ClockEvent::Kind::step));
static_assert(MIVO_PTP_CLOCK_EVENT_HELPER_RESTARTED ==
              static_cast<int>(m::ClockEvent::Kind::helper_restarted));
static_assert(MIVO_PTP_CLOCK_EVENT_HELPER_FAILED == static_cast<int>(m::ClockEvent::Kind::helper_failed));
// The delay mechanism is cast in both directions: mivo_ptp_clock_options_set_profile() turns the
// enumerator into an int, and the option conversion turns the caller's int back into the
// enumerator.
static_assert(MIVO_PTP_DELAY_E2E == static_cast<int>(m::DelayMechanism::e2e));
static_assert(MIVO_PTP_DELAY_HYBRID == static_cast<int>(m::DelayMechanism::hybrid));
static_assert(MIVO_PTP_DELAY_P2P == static_cast<int>(m::DelayMechanism::p2p));
static_assert(MIVO_PTP_CLOCK_EVENT_PEER_DELAY_FAULT ==
              static_cast<int>(m::ClockEvent::Kind::peer_delay_fault));
static_assert(MIVO_PTP_CLOCK_EVENT_OTHER_DOMAIN == static_cast<int>(m::ClockEvent::Kind::other_domain));
static_assert(MIVO_PTP_CLOCK_EVENT_NO_MASTER == static_cast<int>(m::ClockEvent::Kind::no_master));
static_assert(MIVO_PTP_CLOCK_EVENT_TIME_CONFLICT == static_cast<int>(m::ClockEvent::Kind::time_conflict));
static_assert(MIVO_PTP_HELPER_END_ORDERLY == static_cast<int>(m::HelperEndKind::orderly));
static_assert(MIVO_PTP_HELPER_END_FAILURE == static_cast<int>(m::HelperEndKind::failure));
static_assert(MIVO_PTP_HELPER_END_PERMANENT == static_cast<int>(m::HelperEndKind::permanent));

/// Whether `member` of `*object` lies within the caller's `size`.
#define MIVO_FITS(object, member)                                          \
    ((object)->size >= offsetof(std::remove_pointer_t<decltype(object)>, member) + \
                           sizeof((object)->member))

// The length comes from the C++ identity while the target is a C array of 8 bytes, so the identity
// type must not grow past 8.
void copy_identity(const m::ClockIdentity& from, uint8_t to[8]) {
    std::memcpy(to, from.data(), from.size());
}

/// Writes the whole struct as the library knows it into a scratch copy,
/// then as much of it as the caller's size holds.
template <typename T>
void write_sized(T* out, T full) {
    // The caller's size is read before the copy and put into the scratch struct, so the copy
    // leaves it unchanged. If T had 64 bytes, a caller with size 40 would get the first 40, and
    // one with size 100 would get 64 and keep its last 36 bytes as they were.
    std::size_t size = out->size;
    full.size = size;
    std::memcpy(out, &full, std::min(size, sizeof full));
}

// Starts from a zeroed struct and converts field by field, so a field added to the C struct reads
// 0 until it gets its line here.
mivo_ptp_master_info master_info(const m::MasterInfo& in) {
    mivo_ptp_master_info o{};
    copy_identity(in.port_identity.clock_identity, o.clock_identity);
    o.port_number = in.port_identity.port_number;
    copy_identity(in.grandmaster_identity, o.grandmaster_identity);
    o.domain = in.domain;
    o.interface_index = in.interface_index;
    o.utc_offset = in.utc_offset;
    o.utc_offset_valid = in.utc_offset_valid;
    o.leap61 = in.leap61;
    o.leap59 = in.leap59;
    // Only the PTP timescale is tested for; whatever else the C++ side holds is reported as ARB.
    o.timescale = in.timescale == m::Timescale::ptp ? MIVO_PTP_TIMESCALE_PTP : MIVO_PTP_TIMESCALE_ARB;
    o.priority1 = in.priority1;
    o.clock_class = in.clock_class;
    o.clock_accuracy = in.clock_accuracy;
    o.priority2 = in.priority2;
    o.offset_scaled_log_variance = in.offset_scaled_log_variance;
    o.steps_removed = in.steps_removed;
    o.time_source = in.time_source;
    return o;
}

}  // namespace

extern "C" {

// The texts are string literals, so the caller may keep the pointer and must not free it.
// mivo_ptp_clock_new() also uses the EINVAL text as its own error message.
const char* mivo_ptp_clock_strerror(int code) {
    switch (code) {
    case MIVO_PTP_CLOCK_OK:
        return "success";
    case MIVO_PTP_CLOCK_EINVAL:
        return "invalid argument (a NULL handle or struct, or a size too small)";
    case MIVO_PTP_CLOCK_ENOHELPER:
        return "no helper that may be run";
    case MIVO_PTP_CLOCK_ESYSTEM:
        return "a descriptor or thread of the clock could not be made";
    case MIVO_PTP_CLOCK_ERUNNING:
        return "the clock's own thread runs";
    case MIVO_PTP_CLOCK_ENOMEM:
        return "out of memory";
    case MIVO_PTP_CLOCK_EBUSY:
        return "another call of mivo_ptp_clock_process() runs";
    default:
        return "unknown error";
    }
}

const char* mivo_ptp_clock_state_name(int state) {
    // The check must precede the cast, and it relies on the state codes being contiguous from
    // LISTENING to HOLDOVER. A state added after HOLDOVER would read as "unknown" until this bound
    // moves.
    if (state < MIVO_PTP_STATE_LISTENING || state > MIVO_PTP_STATE_HOLDOVER) {
        return "unknown";
    }
    // data() passes on no length, so the names behind it have to be zero-terminated.
    return m::clock_state_name(static_cast<m::ClockState>(state)).data();
}

const char* mivo_ptp_clock_event_name(int kind) {
    // TIME_CONFLICT has to stay the highest event code for this test to hold; a kind added above
    // it needs the bound moved, or its name is never looked up.
    if (kind < MIVO_PTP_CLOCK_EVENT_MASTER_CHANGED || kind > MIVO_PTP_CLOCK_EVENT_TIME_CONFLICT) {
        return "unknown";
    }
    return m::clock_event_kind_name(static_cast<m::ClockEvent::Kind>(kind)).data();
}

void mivo_ptp_clock_options_init(mivo_ptp_clock_options* options) {
    if (options != nullptr) {
        m::c_api::fill_clock_defaults(*options);
    }
}

// Overwrites only the fields a profile governs and leaves the others as the caller set them, so
// options chosen before this call survive unless the profile covers them. The struct's size must
// already be set, normally by mivo_ptp_clock_options_init(). On EINVAL nothing has been written.
int mivo_ptp_clock_options_set_profile(mivo_ptp_clock_options* options, const char* name) {
    if (options == nullptr || name == nullptr || !MIVO_FITS(options, dscp_general)) {
        return MIVO_PTP_CLOCK_EINVAL;
    }
    const m::ClockProfile* profile = m::find_clock_profile(name);
    if (profile == nullptr) {
        return MIVO_PTP_CLOCK_EINVAL;
    }
    options->domain = profile->domain;
    options->announce_receipt_timeout = profile->announce_receipt_timeout;
    options->delay_mechanism = static_cast<int>(profile->delay_mechanism);
    // A profile without a DSCP stores -1, the same "not set" value that the defaults use and that
    // the conversion to HelperOptions turns back into an empty optional.
    options->dscp_event = profile->dscp_event.value_or(-1);
    options->dscp_general = profile->dscp_general.value_or(-1);
    // One test on the later field guards both writes: a caller's struct either receives the two
    // intervals together or neither, and its memory past size is not touched.
    if (MIVO_FITS(options, default_delay_req_log_interval)) {
        options->log_announce_interval = profile->log_announce_interval;
        options->default_delay_req_log_interval = profile->default_delay_req_log_interval;
    }
    return MIVO_PTP_CLOCK_OK;
}

// Returns a handle, or NULL with the reason in `error`. NULL options mean the defaults alone.
// errno is set here only when the options are refused; for a failed open or an exception the text
// is what this function provides.
mivo_ptp_clock* mivo_ptp_clock_new(const mivo_ptp_clock_options* options, char* error,
                                   size_t error_size) {
    try {
        mivo_ptp_clock_options o;
        m::c_api::fill_clock_defaults(o);
        if (options != nullptr) {
            // A struct that ends before helper_path is refused outright, not filled up with
            // defaults, so a size that was never set to a plausible value does not silently start
            // a default clock.
            if (options->size < offsetof(mivo_ptp_clock_options, helper_path)) {
                m::c_api::copy_text(mivo_ptp_clock_strerror(MIVO_PTP_CLOCK_EINVAL), error, error_size);
                errno = EINVAL;
                return nullptr;
            }
            o = m::c_api::effective_clock_options(*options);
        }
        // Runs on the merged options, so fields the caller's struct lacks are checked at their
        // defaults. It must come before clock_options(), which narrows several of these ints to
        // smaller types without checking them.
        if (!m::c_api::valid_clock_options(o)) {
            m::c_api::copy_text("invalid clock options: TTL (1 to 255, or -1), restart waits "
                                "(base at least 1 ms, max not below it), delay mechanism, "
                                "announce receipt timeout (2 to 10), DSCP (0 to 63) or request "
                                "interval (-7 to 7) out of range",
                                error, error_size);
            errno = EINVAL;
            return nullptr;
        }
        // An error returned by open() and an exception thrown on the way both end as NULL with a
        // text; the catch below keeps the exception from passing into C code.
        std::expected<m::Clock, std::string> clock = m::Clock::open(m::c_api::clock_options(o));
        if (!clock) {
            m::c_api::copy_text(clock.error(), error, error_size);
            return nullptr;
        }
        return new mivo_ptp_clock{std::move(*clock), {}};
    } catch (const std::exception& e) {
        m::c_api::copy_text(std::string("cannot open the clock: ") + e.what(), error, error_size);
        return nullptr;
    }
}

// delete accepts NULL, so no check is needed. A reason pointer from mivo_ptp_clock_next_event()
// dies with the handle.
void mivo_ptp_clock_free(mivo_ptp_clock* clock) {
    try {
        delete clock;
    } catch (...) {
    }
}

// A refusal returned by start() is reported as ERUNNING and its text is dropped; an exception,
// whatever its type, becomes ESYSTEM.
int mivo_ptp_clock_start(mivo_ptp_clock* clock) {
    if (clock == nullptr) return MIVO_PTP_CLOCK_EINVAL;
    try {
        std::expected<void, std::string> started = clock->clock.start();
        return started ? MIVO_PTP_CLOCK_OK : MIVO_PTP_CLOCK_ERUNNING;
    } catch (...) {
        return MIVO_PTP_CLOCK_ESYSTEM;
    }
}

int mivo_ptp_clock_fd(const mivo_ptp_clock* clock) {
    return clock == nullptr ? -1 : clock->clock.fd();
}

// Keeps two kinds of failure apart: a refusal that process() returns, which means the clock's own
// thread or another call has the work, and an exception thrown while working.
int mivo_ptp_clock_process(mivo_ptp_clock* clock) {
    if (clock == nullptr) return MIVO_PTP_CLOCK_EINVAL;
    try {
        std::expected<void, m::ProcessRefusal> done = clock->clock.process();
        if (!done) {
            return done.error() == m::ProcessRefusal::running ? MIVO_PTP_CLOCK_ERUNNING
                                                              : MIVO_PTP_CLOCK_EBUSY;
        }
        // The bad_alloc handler has to stand before the catch-all, otherwise running out of memory
        // would be reported as ESYSTEM.
        return MIVO_PTP_CLOCK_OK;
    } catch (const std::bad_alloc&) {
        return MIVO_PTP_CLOCK_ENOMEM;
    } catch (...) {
        return MIVO_PTP_CLOCK_ESYSTEM;
    }
}

// Evaluates one snapshot at the given CLOCK_MONOTONIC time, or at the present when monotonic_ns is
// MIVO_PTP_NOW. The time, its bounds and the path figures all come from that same snapshot, so
// they belong together even if the clock moves on during the call.
int mivo_ptp_clock_now(const mivo_ptp_clock* clock, uint64_t monotonic_ns, mivo_ptp_time* out) {
    if (clock == nullptr || out == nullptr || !MIVO_FITS(out, state)) {
        // A size left unset (0) must not read as an exact time: the fields
        // through bound_ns are in every version of the struct.
        if (out != nullptr) {
            out->seconds = 0;
            out->nanoseconds = 0;
            out->bound_ns = UINT64_MAX;
        }
        return MIVO_PTP_CLOCK_EINVAL;
    }
    m::ClockSnapshot snapshot = clock->clock.snapshot();
    if (monotonic_ns == MIVO_PTP_NOW) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // The seconds are widened to 64 bits before the multiplication; 5 s and 250 ns give
        // 5000000250.
        monotonic_ns = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
                       static_cast<uint64_t>(ts.tv_nsec);
    }
    m::ClockReading r = snapshot.at(monotonic_ns);
    mivo_ptp_time t{};
    t.seconds = r.time.seconds;
    t.nanoseconds = r.time.nanoseconds;
    t.bound_ns = r.bound_ns;
    t.state = static_cast<int>(r.state);
    t.expected_error_ns = r.expected_error_ns;
    t.max_error_ns = r.max_error_ns;
    t.to_slave = m::c_api::c_path_quality(snapshot.to_slave);
    t.to_master = m::c_api::c_path_quality(snapshot.to_master);
    // Without a known UTC the three UTC fields keep the zeros from the initialisation, so
    // utc_valid 0 is what tells this from a real zero.
    if (r.utc) {
        t.utc_valid = 1;
        t.utc_seconds = r.utc->seconds;
        t.utc_nanoseconds = r.utc->nanoseconds;
    }
    write_sized(out, t);
    return MIVO_PTP_CLOCK_OK;
}

// Returns 1 with the struct filled, 0 when there is no master, or a negative code. On 0 the struct
// is left as it was, so callers must test the result before reading it.
int mivo_ptp_clock_master(const mivo_ptp_clock* clock, mivo_ptp_master_info* out) {
    if (clock == nullptr || out == nullptr || !MIVO_FITS(out, port_number)) {
        return MIVO_PTP_CLOCK_EINVAL;
    }
    std::optional<m::MasterInfo> master = clock->clock.master();
    if (!master) {
        return 0;
    }
    write_sized(out, master_info(*master));
    return 1;
}

// Takes one event off the clock's queue: 1 with the event, 0 when there is none, negative on
// failure. A caller drains the queue by repeating the call until it returns 0.
int mivo_ptp_clock_next_event(mivo_ptp_clock* clock, mivo_ptp_clock_event* out) {
    if (clock == nullptr || out == nullptr || !MIVO_FITS(out, monotonic_ns)) {
        return MIVO_PTP_CLOCK_EINVAL;
    }
    try {
        std::optional<m::ClockEvent> event = clock->clock.take_event();
        if (!event) {
            return 0;
        }
        // The event is a local that ends with this call, so its text moves into the handle first
        // and e.reason points there. The next event taken overwrites it; a caller that needs the
        // text longer must copy it.
        clock->reason = event->reason;
        mivo_ptp_clock_event e{};
        e.kind = static_cast<int>(event->kind);
        e.monotonic_ns = event->monotonic_ns;
        e.old_state = static_cast<int>(event->old_state);
        e.new_state = static_cast<int>(event->new_state);
        // The master's identity and port stay zero when the event has none, so has_master must be
        // read first.
        e.has_master = event->master.has_value();
        if (event->master) {
            copy_identity(event->master->port_identity.clock_identity, e.master_clock_identity);
            e.master_port_number = event->master->port_identity.port_number;
        }
        e.step_ns = event->step_ns;
        e.reason = clock->reason.c_str();
        write_sized(out, e);
        return 1;
    } catch (...) {
        return MIVO_PTP_CLOCK_ENOMEM;
    }
}

// Returns 1 and the text if the clock has a permanent error, or 0 and an empty text if it has
// none, so `out` does not keep an old message.
int mivo_ptp_clock_error(const mivo_ptp_clock* clock, char* out, size_t size) {
    if (clock == nullptr) return MIVO_PTP_CLOCK_EINVAL;
    try {
        std::optional<std::string> error = clock->clock.permanent_error();
        if (!error) {
            m::c_api::copy_text("", out, size);
            return 0;
        }
        m::c_api::copy_text(*error, out, size);
        return 1;
    } catch (...) {
        return MIVO_PTP_CLOCK_ENOMEM;
    }
}

// 0 stands for a NULL handle here, whereas mivo_ptp_clock_fd() uses -1, because 0 is a valid
// descriptor.
pid_t mivo_ptp_clock_helper_pid(const mivo_ptp_clock* clock) {
    return clock == nullptr ? 0 : clock->clock.helper_pid();
}

}  // extern "C"
