// The clock's C API on the fake helper: defaults, the size rules of the
// caller's structs (an older, shorter struct is written only as far as it
// reaches), events with their reasons, the permanent error, and the codes.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mivo_ptp.h"

namespace {

using namespace std::chrono_literals;

// Drives the clock's C functions from outside, with a fake helper process whose behaviour is set
// by a plan in the MIVO_FAKE_PLAN environment variable. The plan must be set before the clock is
// created. Tests that wait for something poll the clock's descriptor, call
// mivo_ptp_clock_process() and then drain the events, while others check refused arguments, struct
// sizes and the texts of codes. A clock that was created is freed at the end of its test.
mivo_ptp_clock* open_fake(const char* plan, char* error, std::size_t error_size) {
    ::setenv("MIVO_FAKE_PLAN", plan, 1);
    mivo_ptp_clock_options o;
    mivo_ptp_clock_options_init(&o);
    o.helper_path = MIVO_FAKE_CLOCK_HELPER;
    o.watch_links = 0;
    // Short delays, against defaults of 1000 and 60000 ms, let restarts happen within the time the
    // tests wait.
    o.restart_base_ms = 20;
    o.restart_max_ms = 80;
    return mivo_ptp_clock_new(&o, error, error_size);
}

/// Runs the clock's loop for `span` and returns the first event of `kind`.
bool run_until_event(mivo_ptp_clock* clock, int kind, mivo_ptp_clock_event* out,
                     std::chrono::milliseconds span) {
    // The steady clock keeps the deadline right even if the system time is changed during the
    // test.
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        // Waits at most 10 ms and ignores the result: process() is called even when nothing is
        // readable, so work that is due by time gets its turn and the deadline is checked often.
        pollfd fd{mivo_ptp_clock_fd(clock), POLLIN, 0};
        ::poll(&fd, 1, 10);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a function returning bool.
        EXPECT_EQ(mivo_ptp_clock_process(clock), MIVO_PTP_CLOCK_OK);
        // Events of other kinds are taken and dropped, and those queued behind the wanted one stay
        // for the next call. The caller must have set out->size.
        while (mivo_ptp_clock_next_event(clock, out) == 1) {
            if (out->kind == kind) return true;
        }
    }
    // `out` may by now hold an event of another kind, so it means something only after true.
    return false;
}

TEST(CClockOptions, InitFillsTheDefaultsAndTheSize) {
    mivo_ptp_clock_options o;
    // Filled with a pattern, so a field that init forgets does not pass as 0 by chance.
    std::memset(&o, 0x5a, sizeof o);
    mivo_ptp_clock_options_init(&o);
    EXPECT_EQ(o.size, sizeof o);
    EXPECT_EQ(o.helper_path, nullptr);
    EXPECT_EQ(o.interfaces, nullptr);
    EXPECT_EQ(o.has_clock_identity, 0);
    EXPECT_EQ(o.ttl, -1);
    EXPECT_EQ(o.timestamps, MIVO_PTP_TIMESTAMPS_KERNEL);
    EXPECT_EQ(o.kernel_filter, 1);
    EXPECT_EQ(o.domain, 0);
    EXPECT_EQ(o.watch_links, 1);
    EXPECT_EQ(o.restart_base_ms, 1000u);
    EXPECT_EQ(o.restart_max_ms, 60000u);
    EXPECT_EQ(o.delay_mechanism, MIVO_PTP_DELAY_E2E);
    EXPECT_EQ(o.announce_receipt_timeout, 3);
    EXPECT_EQ(o.dscp_event, -1);
    EXPECT_EQ(o.dscp_general, -1);
    EXPECT_EQ(o.delay_req_log_interval, MIVO_PTP_INTERVAL_FROM_MASTER);
    EXPECT_EQ(o.pdelay_req_log_interval, 0);
}

TEST(CClockOptions, ProfilesSetTheirTableAndRefuseUnknownNamesAndOldStructs) {
    struct Case {
        const char* name;
        uint8_t domain;
        int delay_mechanism, announce_receipt_timeout, dscp_event, dscp_general;
    };
    const Case cases[] = {
        {"default", 0, MIVO_PTP_DELAY_E2E, 3, -1, -1},
        {"aes67", 0, MIVO_PTP_DELAY_E2E, 3, 46, 46},
        {"smpte-2059-2", 127, MIVO_PTP_DELAY_E2E, 3, 46, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivo_ptp_clock_options o;
        mivo_ptp_clock_options_init(&o);
        // No profile in the table uses domain 9, so the check below proves that the profile writes
        // the domain, even where its value is 0.
        o.domain = 9;
        ASSERT_EQ(mivo_ptp_clock_options_set_profile(&o, c.name), MIVO_PTP_CLOCK_OK);
        EXPECT_EQ(o.domain, c.domain);
        EXPECT_EQ(o.delay_mechanism, c.delay_mechanism);
        EXPECT_EQ(o.announce_receipt_timeout, c.announce_receipt_timeout);
        EXPECT_EQ(o.dscp_event, c.dscp_event);
        EXPECT_EQ(o.dscp_general, c.dscp_general);
    }
    mivo_ptp_clock_options o;
    mivo_ptp_clock_options_init(&o);
    EXPECT_EQ(mivo_ptp_clock_options_set_profile(&o, "ptp"), MIVO_PTP_CLOCK_EINVAL);
    EXPECT_EQ(mivo_ptp_clock_options_set_profile(&o, nullptr), MIVO_PTP_CLOCK_EINVAL);
    // This size has no room for the delay mechanism and what follows, which a profile has to set,
    // so even a known name is refused.
    o.size = offsetof(mivo_ptp_clock_options, delay_mechanism);  // built before the fields
    EXPECT_EQ(mivo_ptp_clock_options_set_profile(&o, "aes67"), MIVO_PTP_CLOCK_EINVAL);
    EXPECT_EQ(o.domain, 0);
}

TEST(CClockOptions, RefusesSettingsOutOfRange) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas capture nothing.
        void (*spoil)(mivo_ptp_clock_options&);
    };
    // Each row spoils the valid defaults in one respect. The last sets the maximum to 999 ms, one
    // below the default base of 1000 ms, while the row before it makes both delays 0, so that
    // maximum and base still agree.
    const Case cases[] = {
        {"mechanism", [](mivo_ptp_clock_options& o) { o.delay_mechanism = 3; }},
        {"timeout 1", [](mivo_ptp_clock_options& o) { o.announce_receipt_timeout = 1; }},
        {"timeout 11", [](mivo_ptp_clock_options& o) { o.announce_receipt_timeout = 11; }},
        {"dscp 64", [](mivo_ptp_clock_options& o) { o.dscp_event = 64; }},
        {"delay req interval 8", [](mivo_ptp_clock_options& o) { o.delay_req_log_interval = 8; }},
        {"delay req interval -8", [](mivo_ptp_clock_options& o) { o.delay_req_log_interval = -8; }},
        {"pdelay req interval 8", [](mivo_ptp_clock_options& o) { o.pdelay_req_log_interval = 8; }},
        {"pdelay req interval -8", [](mivo_ptp_clock_options& o) { o.pdelay_req_log_interval = -8; }},
        {"ttl 0", [](mivo_ptp_clock_options& o) { o.ttl = 0; }},
        {"ttl 256", [](mivo_ptp_clock_options& o) { o.ttl = 256; }},
        {"restart base and max 0", [](mivo_ptp_clock_options& o) { o.restart_base_ms = o.restart_max_ms = 0; }},
        {"restart max below base", [](mivo_ptp_clock_options& o) { o.restart_max_ms = 999; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivo_ptp_clock_options o;
        mivo_ptp_clock_options_init(&o);
        // With a helper that exists, the refusal cannot come from a missing one.
        o.helper_path = MIVO_FAKE_CLOCK_HELPER;
        c.spoil(o);
        char error[256] = "";
        // Cleared for each row, or the EINVAL of the row before could satisfy the check.
        errno = 0;
        EXPECT_EQ(mivo_ptp_clock_new(&o, error, sizeof error), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_NE(std::string(error).find("out of range"), std::string::npos) << error;
    }
}

TEST(CClock, ReadsNoTimeBeforeAMasterAndWritesOnlyWithinTheCallersSize) {
    char error[256] = "";
    mivo_ptp_clock* clock = open_fake("id=0011223344556677,serve", error, sizeof error);
    ASSERT_NE(clock, nullptr) << error;
    mivo_ptp_time t;
    // The pattern serves two ends: fields that should be written must lose it, and bytes beyond
    // the caller's size must keep it.
    std::memset(&t, 0x5a, sizeof t);
    t.size = sizeof t;
    ASSERT_EQ(mivo_ptp_clock_now(clock, MIVO_PTP_NOW, &t), MIVO_PTP_CLOCK_OK);
    EXPECT_EQ(t.size, sizeof t);
    // With no master there is no limit to the error, so the bounds are the largest value and not
    // 0, which would read as exact.
    EXPECT_EQ(t.bound_ns, UINT64_MAX);
    EXPECT_EQ(t.state, MIVO_PTP_STATE_LISTENING);
    EXPECT_EQ(t.utc_valid, 0);
    EXPECT_EQ(t.expected_error_ns, UINT64_MAX);
    EXPECT_EQ(t.max_error_ns, UINT64_MAX);
    EXPECT_EQ(t.to_slave.floor_found, 0);
    EXPECT_EQ(t.to_slave.share_used, 0.0);
    EXPECT_EQ(t.to_master.floor_ns, 0.0);
    // Programs built before the path's quality.
    std::size_t before_path = offsetof(mivo_ptp_time, to_slave);
    std::memset(&t, 0x5a, sizeof t);
    t.size = before_path;
    ASSERT_EQ(mivo_ptp_clock_now(clock, 12345, &t), MIVO_PTP_CLOCK_OK);
    EXPECT_EQ(t.max_error_ns, UINT64_MAX);
    // The first byte past the size catches a write that goes slightly too far, the last byte one
    // that fills the whole struct.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&t)[before_path], 0x5a);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&t)[sizeof t - 1], 0x5a);
    // Programs built when the struct ended at `state`, and before the
    // expected and maximum errors.
    std::size_t before_errors = offsetof(mivo_ptp_time, expected_error_ns);
    std::memset(&t, 0x5a, sizeof t);
    t.size = before_errors;
    ASSERT_EQ(mivo_ptp_clock_now(clock, 12345, &t), MIVO_PTP_CLOCK_OK);
    EXPECT_EQ(t.bound_ns, UINT64_MAX);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&t)[before_errors], 0x5a);
    // The smallest size that is accepted: it ends right after `state`. The same size without
    // `state` is refused further down.
    std::size_t old_size = offsetof(mivo_ptp_time, state) + sizeof(int);
    std::memset(&t, 0x5a, sizeof t);
    t.size = old_size;
    ASSERT_EQ(mivo_ptp_clock_now(clock, 12345, &t), MIVO_PTP_CLOCK_OK);
    // The caller's own size comes back, not the library's, so the struct can be used again for the
    // next reading.
    EXPECT_EQ(t.size, old_size);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&t);
    // Every byte is checked here, and the trace names the index of the one that was overwritten.
    for (std::size_t i = old_size; i < sizeof t; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bytes[i], 0x5a);
    }
    t.size = offsetof(mivo_ptp_time, state);
    EXPECT_EQ(mivo_ptp_clock_now(clock, 0, &t), MIVO_PTP_CLOCK_EINVAL);
    // A size left unset: the error cannot be taken for an exact time.
    mivo_ptp_time unset{};
    EXPECT_EQ(mivo_ptp_clock_now(clock, MIVO_PTP_NOW, &unset), MIVO_PTP_CLOCK_EINVAL);
    // The bound is written although the size is 0 and the call fails: a caller who ignores the
    // code sees an unlimited error, not a bound of 0. The size itself stays 0.
    EXPECT_EQ(unset.bound_ns, UINT64_MAX);
    EXPECT_EQ(unset.seconds, 0);
    EXPECT_EQ(unset.size, 0u);
    EXPECT_EQ(mivo_ptp_clock_now(nullptr, MIVO_PTP_NOW, &unset), MIVO_PTP_CLOCK_EINVAL);
    EXPECT_EQ(unset.bound_ns, UINT64_MAX);
    mivo_ptp_master_info m;
    m.size = sizeof m;
    // 0 means that there is no master to describe, which is not an error.
    EXPECT_EQ(mivo_ptp_clock_master(clock, &m), 0);
    // The helper is already running, though neither start() nor process() has been called.
    EXPECT_GT(mivo_ptp_clock_helper_pid(clock), 0);
    EXPECT_EQ(mivo_ptp_clock_error(clock, error, sizeof error), 0);
    mivo_ptp_clock_free(clock);
}

TEST(CClock, ReportsARestartWithItsReason) {
    char error[256] = "";
    // The text after `fail=` is what the fake helper gives as its reason, and it has to travel
    // through to the event.
    mivo_ptp_clock* clock = open_fake("id=0011223344556677,fail=Failed listing interfaces", error,
                                      sizeof error);
    ASSERT_NE(clock, nullptr) << error;
    mivo_ptp_clock_event e;
    // The event struct follows the size rule too: the size must be set before the first event is
    // fetched.
    e.size = sizeof e;
    // Two seconds leave ample room beside the restart delays of 20 to 80 ms set in open_fake().
    ASSERT_TRUE(run_until_event(clock, MIVO_PTP_CLOCK_EVENT_HELPER_RESTARTED, &e, 2s));
    EXPECT_STREQ(mivo_ptp_clock_event_name(e.kind), "helper_restarted");
    // Searched for and not compared, because the reason may carry other words around the helper's
    // own text.
    EXPECT_NE(std::string(e.reason).find("Failed listing interfaces"), std::string::npos) << e.reason;
    EXPECT_GT(e.monotonic_ns, 0u);
    mivo_ptp_clock_free(clock);
}

TEST(CClock, ReportsAPermanentErrorOnceWithItsText) {
    char error[256] = "";
    mivo_ptp_clock* clock = open_fake("refuse", error, sizeof error);
    ASSERT_NE(clock, nullptr) << error;
    mivo_ptp_clock_event e;
    e.size = sizeof e;
    ASSERT_TRUE(run_until_event(clock, MIVO_PTP_CLOCK_EVENT_HELPER_FAILED, &e, 2s));
    EXPECT_NE(std::string(e.reason).find("refuses its arguments"), std::string::npos) << e.reason;
    // Goes on for 200 ms, more than twice the longest restart delay of 80 ms, so a helper that was
    // wrongly restarted would have time to fail and be reported again.
    EXPECT_FALSE(run_until_event(clock, MIVO_PTP_CLOCK_EVENT_HELPER_FAILED, &e, 200ms));
    // Asking for the error works after its event was taken: the text stays with the clock.
    ASSERT_EQ(mivo_ptp_clock_error(clock, error, sizeof error), 1);
    EXPECT_NE(std::string(error).find("refuses its arguments"), std::string::npos) << error;
    // 0 says that no helper runs any more; a permanent error is not followed by a restart.
    EXPECT_EQ(mivo_ptp_clock_helper_pid(clock), 0);
    mivo_ptp_clock_free(clock);
}

TEST(CClock, RefusesMissingHandlesAndStructsWithACode) {
    EXPECT_EQ(mivo_ptp_clock_start(nullptr), MIVO_PTP_CLOCK_EINVAL);
    EXPECT_EQ(mivo_ptp_clock_process(nullptr), MIVO_PTP_CLOCK_EINVAL);
    EXPECT_EQ(mivo_ptp_clock_fd(nullptr), -1);
    EXPECT_EQ(mivo_ptp_clock_now(nullptr, 0, nullptr), MIVO_PTP_CLOCK_EINVAL);
    // Freeing a null clock must do nothing, as free() does; the test passes if this line returns.
    mivo_ptp_clock_free(nullptr);
    char error[256] = "";
    mivo_ptp_clock_options small;
    mivo_ptp_clock_options_init(&small);
    // One byte cannot even hold the size field, so nothing else in the struct may be relied on.
    small.size = 1;
    EXPECT_EQ(mivo_ptp_clock_new(&small, error, sizeof error), nullptr);
    EXPECT_STREQ(error, mivo_ptp_clock_strerror(MIVO_PTP_CLOCK_EINVAL));
}

TEST(CClock, ItsOwnThreadRefusesProcessCallsUntilItEnds) {
    char error[256] = "";
    mivo_ptp_clock* clock = open_fake("id=0011223344556677,serve", error, sizeof error);
    ASSERT_NE(clock, nullptr) << error;
    ASSERT_EQ(mivo_ptp_clock_start(clock), MIVO_PTP_CLOCK_OK);
    // A second start is refused and does not add another thread; the first goes on running.
    EXPECT_EQ(mivo_ptp_clock_start(clock), MIVO_PTP_CLOCK_ERUNNING);
    // The thread does the processing now, and a call from outside would work on the same state at
    // the same time.
    EXPECT_EQ(mivo_ptp_clock_process(clock), MIVO_PTP_CLOCK_ERUNNING);
    // Freed without a stop before it, so mivo_ptp_clock_free() has to cope with a thread that
    // still runs.
    mivo_ptp_clock_free(clock);
}

// A process() call from the record callback runs inside another one: it
// is refused, and the outer call goes on.
TEST(CClock, RefusesAProcessCallWhileAnotherRuns) {
    // Carries results out of the callback. `inner` starts as OK, so the EBUSY expected later can
    // only have come from the nested call.
    struct Seen {
        mivo_ptp_clock* clock = nullptr;
        int records = 0;
        int inner = MIVO_PTP_CLOCK_OK;
    } seen;
    ::setenv("MIVO_FAKE_PLAN", "id=0011223344556677,fail=Failed listing interfaces", 1);
    // The restart delays keep their defaults here, since the record of the first failure is
    // enough.
    mivo_ptp_clock_options o;
    mivo_ptp_clock_options_init(&o);
    o.helper_path = MIVO_FAKE_CLOCK_HELPER;
    o.watch_links = 0;
    o.on_record_context = &seen;
    // A C function pointer cannot hold captures, so the test's state comes in through the context
    // pointer.
    o.on_record = [](const mivo_ptp_record*, void* context) {
        Seen* s = static_cast<Seen*>(context);
        ++s->records;
        // Relies on records being delivered from process() and not from mivo_ptp_clock_new():
        // s->clock is set only after that returns, and a null clock would give EINVAL in place of
        // EBUSY.
        s->inner = mivo_ptp_clock_process(s->clock);
    };
    char error[256] = "";
    seen.clock = mivo_ptp_clock_new(&o, error, sizeof error);
    ASSERT_NE(seen.clock, nullptr) << error;
    auto end = std::chrono::steady_clock::now() + 2s;
    while (seen.records == 0 && std::chrono::steady_clock::now() < end) {
        pollfd fd{mivo_ptp_clock_fd(seen.clock), POLLIN, 0};
        ::poll(&fd, 1, 10);
        // The outer call must still succeed although the call nested in it was refused.
        EXPECT_EQ(mivo_ptp_clock_process(seen.clock), MIVO_PTP_CLOCK_OK);
    }
    ASSERT_GT(seen.records, 0);
    EXPECT_EQ(seen.inner, MIVO_PTP_CLOCK_EBUSY);
    EXPECT_STREQ(mivo_ptp_clock_strerror(MIVO_PTP_CLOCK_EBUSY),
                 "another call of mivo_ptp_clock_process() runs");
    // Shows that the refusal does not last: once the outer call has returned, process() can be
    // called again.
    EXPECT_EQ(mivo_ptp_clock_process(seen.clock), MIVO_PTP_CLOCK_OK);
    mivo_ptp_clock_free(seen.clock);
}

TEST(CClockTexts, NameEveryCodeStateEventAndEnd) {
    struct Case {
        const char* got;
        const char* want;
    };
    // Besides real constants the table has numbers that belong to none, such as -99, 7, 9 and -1.
    // These must give a fallback text and not a null pointer, which a C caller might print
    // directly.
    const Case cases[] = {
        {mivo_ptp_clock_strerror(MIVO_PTP_CLOCK_OK), "success"},
        {mivo_ptp_clock_strerror(MIVO_PTP_CLOCK_ENOHELPER), "no helper that may be run"},
        {mivo_ptp_clock_strerror(-99), "unknown error"},
        {mivo_ptp_clock_state_name(MIVO_PTP_STATE_HOLDOVER), "holdover"},
        {mivo_ptp_clock_state_name(7), "unknown"},
        {mivo_ptp_clock_event_name(MIVO_PTP_CLOCK_EVENT_STEP), "step"},
        {mivo_ptp_clock_event_name(MIVO_PTP_CLOCK_EVENT_HELPER_FAILED), "helper_failed"},
        {mivo_ptp_clock_event_name(MIVO_PTP_CLOCK_EVENT_PEER_DELAY_FAULT), "peer_delay_fault"},
        {mivo_ptp_clock_event_name(MIVO_PTP_CLOCK_EVENT_OTHER_DOMAIN), "other_domain"},
        {mivo_ptp_clock_event_name(MIVO_PTP_CLOCK_EVENT_NO_MASTER), "no_master"},
        {mivo_ptp_clock_event_name(MIVO_PTP_CLOCK_EVENT_TIME_CONFLICT), "time_conflict"},
        {mivo_ptp_clock_event_name(9), "unknown"},
        {mivo_ptp_clock_event_name(-1), "unknown"},
        {mivo_ptp_helper_end_name(MIVO_PTP_HELPER_END_PERMANENT), "permanent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_STREQ(c.got, c.want);
    }
}

TEST(CHelperEnd, ClassifiesAReapedHelper) {
    const char text[] = "Exited with error: Failed polling\n\nCaused by:\n\n  Hang up during polling on stdin "
                        "for interface 0\n";
    // The sizes are counted without a NUL: 1 for "m", 15 for the module path, and sizeof text - 1
    // for the message.
    mivo_ptp_record record{MIVO_PTP_LEVEL_ERROR, "m", 1, "mivo_ptp_helper", 15, 40, text, sizeof text - 1};
    // The fields are exited, code and signal, so `clean` ended by itself with code 0 and `killed`
    // was ended by signal 9.
    mivo_ptp_exit clean{1, 0, 0};
    mivo_ptp_exit killed{0, 0, 9};
    char reason[128];
    // This call and the next differ only in the first argument: the same exit and record are
    // orderly when the caller had closed stdin, and a failure when it had not.
    EXPECT_EQ(mivo_ptp_helper_end_classify(1, &clean, &record, reason, sizeof reason), MIVO_PTP_HELPER_END_ORDERLY);
    EXPECT_EQ(mivo_ptp_helper_end_classify(0, &clean, &record, reason, sizeof reason), MIVO_PTP_HELPER_END_FAILURE);
    // Closing stdin does not excuse death by a signal, and no final record is needed to classify
    // it.
    EXPECT_EQ(mivo_ptp_helper_end_classify(1, &killed, nullptr, reason, sizeof reason), MIVO_PTP_HELPER_END_FAILURE);
    EXPECT_NE(std::string(reason).find("SIGKILL"), std::string::npos) << reason;
}

TEST(CIdentity, FormatsAPortIdentity) {
    const uint8_t id[8] = {0x00, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
    char out[32];
    // The identity takes 18 characters, 6 + 4 + 6 hex digits and two dots, and "-7" adds 2; the
    // NUL is not counted.
    EXPECT_EQ(mivo_ptp_format_port_identity(id, 7, out, sizeof out), 20u);
    EXPECT_STREQ(out, "001122.fffe.334455-7");
}

}  // namespace
