/* The library clock for main processes written in C (C99 or later): PTP
 * time for the application, from a helper that the clock starts, supervises
 * and restarts itself. Over the same code as mivo_ptp/clock.hpp; no C++ type
 * and no exception crosses this boundary. The helper's log records reach a
 * callback as the channel's mivo_ptp_record (mivo_ptp_channel.h, included).
 *
 * The convention of this header, and of every struct added to the C API
 * later, in any of its headers: a struct the caller allocates starts with
 * `size_t size`, set to sizeof(the struct) (an _init function does it where
 * there is one); the library reads and writes only the fields that fit in
 * `size`, so a program built against an older header keeps working with a
 * newer library. Functions that can fail return a negative
 * MIVO_PTP_CLOCK_E* code, which mivo_ptp_clock_strerror() says;
 * mivo_ptp_clock_new(), which has no handle yet, writes its reason into an
 * error buffer as the channel's functions do.
 * Link: -lmivo_ptp_client (pkg-config mivo-ptp). */
#ifndef MIVO_PTP_CLOCK_H
#define MIVO_PTP_CLOCK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "mivo_ptp_channel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The library clock -------------------------------------------------
 *
 * PTP time for the application, from a helper the clock starts, supervises
 * and restarts (1 s doubling to 60 s; a permanent error is reported once and
 * ends the supervision), while the clock holds over. Run it either from your
 * own loop (wait for mivo_ptp_clock_fd() to be readable, then call
 * mivo_ptp_clock_process()) or on a thread of its own (mivo_ptp_clock_start()).
 * mivo_ptp_clock_now(), _master() and _next_event() may be called from any
 * thread; _process() from one thread at a time. */

typedef struct mivo_ptp_clock mivo_ptp_clock;

/* Return codes of the clock's functions; mivo_ptp_clock_strerror() says them. */
enum {
    MIVO_PTP_CLOCK_OK = 0,
    MIVO_PTP_CLOCK_EINVAL = -1,     /* a NULL handle or struct, or a size too small */
    MIVO_PTP_CLOCK_ENOHELPER = -2,  /* no helper to run, or it may not be run */
    MIVO_PTP_CLOCK_ESYSTEM = -3,    /* a descriptor or thread could not be made */
    MIVO_PTP_CLOCK_ERUNNING = -4,   /* the clock's own thread runs (or already ran) */
    MIVO_PTP_CLOCK_ENOMEM = -5,
    MIVO_PTP_CLOCK_EBUSY = -6       /* another mivo_ptp_clock_process() call runs */
};

/* The text of a return code; "unknown error" for any other value. */
const char* mivo_ptp_clock_strerror(int code);

enum {
    MIVO_PTP_STATE_LISTENING = 0, /* no master */
    MIVO_PTP_STATE_LOCKING = 1,   /* a master, the lock criteria not met yet */
    MIVO_PTP_STATE_LOCKED = 2,
    MIVO_PTP_STATE_HOLDOVER = 3   /* master lost or helper down: from the last frequency */
};
/* "listening", "locking", "locked", "holdover"; "unknown" for any other value. */
const char* mivo_ptp_clock_state_name(int state);

enum {
    MIVO_PTP_TIMESTAMPS_HELPER_DEFAULT = 0, /* no --timestamps passed */
    MIVO_PTP_TIMESTAMPS_USER = 1,
    MIVO_PTP_TIMESTAMPS_KERNEL = 2
};

typedef struct mivo_ptp_clock_options {
    size_t size;
    /* The helper binary; NULL: the installed helper, else the build tree's. */
    const char* helper_path;
    /* NULL-terminated interface names or IPv4 addresses; NULL: every usable
     * interface. The strings are copied by mivo_ptp_clock_new(). */
    const char* const* interfaces;
    /* Non-zero: every helper gets this identity (-c); else the first
     * helper's identity is kept for the life of the clock. */
    int has_clock_identity;
    uint8_t clock_identity[8];
    /* The helper's --ttl, 1 to 255; -1: not passed. */
    int ttl;
    int verbose;
    int timestamps;    /* MIVO_PTP_TIMESTAMPS_*, default KERNEL */
    int kernel_filter; /* default 1 */
    uint8_t domain;    /* the PTP domain followed, default 0 */
    int watch_links;   /* restart the helper after interface changes, default 1 */
    /* The first wait before a restart and the longest (default 1000, 60000;
     * the base at least 1, the longest not below it). */
    uint32_t restart_base_ms;
    uint32_t restart_max_ms;
    /* Called with each log record of the helper, on the thread that runs
     * mivo_ptp_clock_process() (or the clock's own); the record is valid
     * during the call only. NULL: records are not shown. */
    void (*on_record)(const mivo_ptp_record* record, void* context);
    void* on_record_context;
    /* Read only when `size` reaches them (older callers get the defaults): */
    int delay_mechanism;          /* MIVO_PTP_DELAY_*, default E2E */
    int announce_receipt_timeout; /* ANNOUNCE intervals, 2 to 10, default 3 */
    int dscp_event;               /* the helper's DSCP, 0 to 63; -1 (default): */
    int dscp_general;             /* not marked */
    /* log2 s, -7 to 7. e2e and hybrid: a DELAY_REQ at most every 2^N s, or
     * MIVO_PTP_INTERVAL_FROM_MASTER (default): as often as the master's
     * DELAY_RESPs allow. p2p: a PDELAY_REQ every 2^N s (default 0: 1/s). */
    int delay_req_log_interval;
    int pdelay_req_log_interval;
    /* A helper that finds a named interface missing (or none at all) at the
     * start: 0 (default) ends the supervision with HELPER_FAILED, naming it
     * and the interfaces there are; non-zero restarts it with the backoff,
     * and at once when the interface appears (a daemon started at boot).
     * Once a helper ran, an interface that goes away is always waited for. */
    int wait_for_interfaces;
    /* The profile's own rates, log2 s, -7 to 7 (set_profile fills them): the
     * port's announce interval, which times a master whose ANNOUNCEs name
     * none (0x7F) and the search for a master (default 1: 2 s), and the
     * DELAY_REQ interval while neither delay_req_log_interval nor the
     * master's DELAY_RESPs give one (default 0: 1/s). */
    int log_announce_interval;
    int default_delay_req_log_interval;
} mivo_ptp_clock_options;

/* delay_req_log_interval: the interval the master's DELAY_RESPs name. */
#define MIVO_PTP_INTERVAL_FROM_MASTER 127

enum {
    MIVO_PTP_DELAY_E2E = 0,    /* DELAY_REQ and DELAY_RESP by multicast */
    MIVO_PTP_DELAY_HYBRID = 1, /* by unicast with the master, multicast if it does not answer */
    MIVO_PTP_DELAY_P2P = 2     /* the peer delay mechanism */
};

/* Fills `options` with the defaults and its size. */
void mivo_ptp_clock_options_init(mivo_ptp_clock_options* options);

/* Sets the domain, announce receipt timeout, delay mechanism and DSCP of a
 * preset: "default", "aes67" or "smpte-2059-2" (see docs/clock.md). 0, or
 * MIVO_PTP_CLOCK_EINVAL for another name or an `options` too old to hold
 * those fields. Set single fields afterwards to override the preset. */
int mivo_ptp_clock_options_set_profile(mivo_ptp_clock_options* options, const char* name);

/* Finds and starts the helper. NULL on failure, with the reason in `error`
 * (for a helper of group mivo-ptp that the user may not run it says so and
 * how to join the group); errno EINVAL for options out of their ranges. */
mivo_ptp_clock* mivo_ptp_clock_new(const mivo_ptp_clock_options* options, char* error,
                                   size_t error_size);

/* Stops the clock's thread, ends the helper (closing its stdin) and frees
 * the handle. NULL is allowed. */
void mivo_ptp_clock_free(mivo_ptp_clock* clock);

/* Runs the clock on a thread of its own. 0 or a MIVO_PTP_CLOCK_E* code. */
int mivo_ptp_clock_start(mivo_ptp_clock* clock);

/* Readable when mivo_ptp_clock_process() has work; the same descriptor for
 * the life of the clock. Owned by the clock: do not close it. */
int mivo_ptp_clock_fd(const mivo_ptp_clock* clock);

/* Does the work that is due, without blocking (a flood of helper output is
 * taken in rounds of bounded size; the descriptor stays readable while some
 * is left). 0; ERUNNING while the clock's own thread runs; EBUSY, doing
 * nothing, while another call runs (on another thread, or from on_record). */
int mivo_ptp_clock_process(mivo_ptp_clock* clock);

/* Pass as monotonic_ns to read CLOCK_MONOTONIC inside the call. */
#define MIVO_PTP_NOW UINT64_C(0)

/* One direction of the path as the estimate saw it over its window (see
 * docs/clock.md, "The network's quality"): whether the delays have a floor
 * and the packets near it are used (else the average of all but the
 * outliers), the one-way delay of the fastest packets, how far above it the
 * median and the 99th percentile of the packets' delays lie (the queueing),
 * ns, and the share of the window's packets used, 0 to 1. All 0 while
 * nothing was measured. */
typedef struct mivo_ptp_path_quality {
    int floor_found;
    double floor_ns;
    double queueing_p50_ns;
    double queueing_p99_ns;
    double share_used;
} mivo_ptp_path_quality;

typedef struct mivo_ptp_time {
    size_t size;
    /* PTP time (or the master's arbitrary timescale); 0 while none is known. */
    int64_t seconds;
    uint32_t nanoseconds;
    /* The error bound in ns; UINT64_MAX while no time is known. */
    uint64_t bound_ns;
    int state; /* MIVO_PTP_STATE_* */
    /* UTC, when the master's timescale is PTP and its UTC offset valid. */
    int utc_valid;
    int64_t utc_seconds;
    uint32_t utc_nanoseconds;
    /* Read only when `size` reaches them (older callers do without): the
     * expected error, one standard error of the estimate without the
     * allowance, and the maximum error, which rests on causality (half the
     * round trip of the packets used, the stamps' bias, the line's error);
     * ns, UINT64_MAX while no time is known. bound_ns never exceeds
     * max_error_ns. */
    uint64_t expected_error_ns;
    uint64_t max_error_ns;
    /* Read only when `size` reaches them: the network, master to slave (the
     * SYNCs) and slave to master (the DELAY_REQs, or the peer delay's link). */
    mivo_ptp_path_quality to_slave;
    mivo_ptp_path_quality to_master;
} mivo_ptp_time;

/* The clock's time at `monotonic_ns` (CLOCK_MONOTONIC ns; MIVO_PTP_NOW: now).
 * No lock, allocation or system call beyond reading the clock. 0 or EINVAL;
 * on EINVAL with a non-NULL `out` (its `size` left 0, say) the time is 0 and
 * `bound_ns` UINT64_MAX, so that an unchecked result never reads as exact. */
int mivo_ptp_clock_now(const mivo_ptp_clock* clock, uint64_t monotonic_ns, mivo_ptp_time* out);

enum { MIVO_PTP_TIMESCALE_PTP = 0, MIVO_PTP_TIMESCALE_ARB = 1 };

typedef struct mivo_ptp_master_info {
    size_t size;
    uint8_t clock_identity[8]; /* the master's port identity */
    uint16_t port_number;
    uint8_t grandmaster_identity[8];
    uint8_t domain;
    uint8_t interface_index; /* position in the helper's interfaces */
    int16_t utc_offset;
    int utc_offset_valid;
    int leap61;
    int leap59;
    int timescale; /* MIVO_PTP_TIMESCALE_* */
    uint8_t priority1;
    uint8_t clock_class;
    uint8_t clock_accuracy;
    uint8_t priority2;
    uint16_t offset_scaled_log_variance;
    uint16_t steps_removed;
    uint8_t time_source;
} mivo_ptp_master_info;

/* 1 and the master followed (in holdover: the one lost) in `*out`; 0 if
 * there is none; EINVAL. */
int mivo_ptp_clock_master(const mivo_ptp_clock* clock, mivo_ptp_master_info* out);

enum {
    MIVO_PTP_CLOCK_EVENT_MASTER_CHANGED = 0,
    MIVO_PTP_CLOCK_EVENT_STATE_CHANGED = 1,
    MIVO_PTP_CLOCK_EVENT_STEP = 2,             /* the master's time jumped */
    MIVO_PTP_CLOCK_EVENT_HELPER_RESTARTED = 3, /* a new helper runs; `reason`: why */
    MIVO_PTP_CLOCK_EVENT_HELPER_FAILED = 4,    /* a permanent error; no helper runs */
    /* p2p: several ports answered one PDELAY_REQ (a shared segment); no
     * peer delay until one port answers again; `reason` says so */
    MIVO_PTP_CLOCK_EVENT_PEER_DELAY_FAULT = 5,
    /* No master followed for the announce receipt timeout, once per such
     * spell; `reason` says why: ANNOUNCEs came only from other domains ("no
     * master in domain 0; heard masters in domain 7"), or none at all. */
    MIVO_PTP_CLOCK_EVENT_OTHER_DOMAIN = 6,
    MIVO_PTP_CLOCK_EVENT_NO_MASTER = 7,
    /* SYNCs under the master's identity that agree with each other but not
     * with the clock's time come between ones that do (a forged stream);
     * the clock keeps its time. `step_ns`: how far the other stream is;
     * `reason` says so; once per spell of them */
    MIVO_PTP_CLOCK_EVENT_TIME_CONFLICT = 8
};
/* "master_changed", "state_changed", "step", "helper_restarted",
 * "helper_failed", "peer_delay_fault", "other_domain", "no_master",
 * "time_conflict"; "unknown" for any other value. */
const char* mivo_ptp_clock_event_name(int kind);

typedef struct mivo_ptp_clock_event {
    size_t size;
    int kind; /* MIVO_PTP_CLOCK_EVENT_* */
    uint64_t monotonic_ns;
    int old_state, new_state; /* STATE_CHANGED */
    /* MASTER_CHANGED: whether there is a master now, and its port identity
     * (mivo_ptp_clock_master() has the rest). */
    int has_master;
    uint8_t master_clock_identity[8];
    uint16_t master_port_number;
    int64_t step_ns; /* STEP: positive when the master is now ahead; TIME_CONFLICT */
    /* HELPER_RESTARTED, HELPER_FAILED, PEER_DELAY_FAULT, OTHER_DOMAIN,
     * NO_MASTER, TIME_CONFLICT: one line; "" otherwise. Valid until
     * the next call of mivo_ptp_clock_next_event() on this clock. */
    const char* reason;
} mivo_ptp_clock_event;

/* 1 and the oldest event not yet taken in `*out`; 0 if there is none;
 * EINVAL. */
int mivo_ptp_clock_next_event(mivo_ptp_clock* clock, mivo_ptp_clock_event* out);

/* 1 and the permanent error's text in `out` (cut to fit) once one has ended
 * the supervision; 0 while there is none. */
int mivo_ptp_clock_error(const mivo_ptp_clock* clock, char* out, size_t size);

/* The running helper's pid; 0 while none runs. */
pid_t mivo_ptp_clock_helper_pid(const mivo_ptp_clock* clock);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_PTP_CLOCK_H */
