/* The client library for main processes written in C (C99 or later), over the
 * same code as the C++ headers in mivo_ptp/. Everything is an opaque handle
 * or a plain struct; no C++ type and no exception crosses this boundary.
 *
 * The helper runs as a child with three pipes. Its descriptors go to the
 * caller's own event loop (poll, epoll, GLib, libuv): the read ends are
 * non-blocking, and whatever is read is pushed into a decoder, which hands out
 * whole frames and log records. Frames for the helper's stdin are made by the
 * encoders.
 *
 * Functions that can fail take an error buffer (`error`, `error_size`; NULL
 * and 0 are allowed) and write a NUL-terminated text there, cut to fit.
 * A NULL where a handle, struct or byte buffer (of a size above 0) is
 * needed is refused the way each function fails (-1, 0 or NULL, "" for a
 * text) with errno EINVAL; nothing is read or written through it.
 * Link: -lmivo_ptp_client (pkg-config mivo-ptp). */
#ifndef MIVO_PTP_H
#define MIVO_PTP_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "mivo_ptp_time.h" /* the time page reader */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The helper process ------------------------------------------------ */

typedef struct mivo_ptp_helper mivo_ptp_helper;

/* How a child ended: by exit() (exited != 0, code) or by a signal. */
typedef struct mivo_ptp_exit {
    int exited;
    int code;
    int signal;
} mivo_ptp_exit;

/* Starts argv[0] (looked up in PATH unless it holds a slash) with the
 * NULL-terminated argv and the caller's environment, every signal at its
 * default action. NULL on failure, with the reason in `error`. */
mivo_ptp_helper* mivo_ptp_spawn(const char* const* argv, char* error, size_t error_size);

/* Kills the child with SIGKILL if it has not been reaped, reaps it, closes the
 * descriptors and frees the handle. NULL is allowed. */
void mivo_ptp_helper_free(mivo_ptp_helper* helper);

/* -1 for a NULL handle. */
pid_t mivo_ptp_helper_pid(const mivo_ptp_helper* helper);

/* The parent's ends of the pipes, all non-blocking and close-on-exec; -1 once
 * closed. They stay owned by the handle: do not close them yourself. */
int mivo_ptp_helper_stdin_fd(const mivo_ptp_helper* helper);
int mivo_ptp_helper_stdout_fd(const mivo_ptp_helper* helper);
int mivo_ptp_helper_stderr_fd(const mivo_ptp_helper* helper);

/* Writes all `size` bytes to the helper's stdin, waiting for room at most
 * `timeout_ms`. 0 on success, -1 with the reason in `error` (a helper that has
 * closed its stdin gives "Broken pipe" (EPIPE), never a SIGPIPE in the caller). */
int mivo_ptp_helper_write(mivo_ptp_helper* helper, const uint8_t* bytes, size_t size,
                          int timeout_ms, char* error, size_t error_size);

/* Closes the parent's end of the helper's stdin: the helper's orderly end.
 * Nothing for NULL. */
void mivo_ptp_helper_close_stdin(mivo_ptp_helper* helper);

/* Reaps the child if it ends within `timeout_ms` (0: only look): 1 and the
 * exit in `*exit_out` (NULL allowed), or 0 if it still runs; -1 for a NULL
 * handle. Once reaped, it returns 1 and the same exit at once. */
int mivo_ptp_helper_wait(mivo_ptp_helper* helper, int timeout_ms, mivo_ptp_exit* exit_out);

/* "exited with status 0", "killed by signal 6 (SIGABRT)". Like snprintf: the
 * length of the whole text; at most size - 1 bytes and a NUL are written. */
size_t mivo_ptp_exit_describe(const mivo_ptp_exit* exit_info, char* out, size_t size);

/* ---- Frames (helper's stdout; EVENT and GENERAL also on its stdin) ----- */

enum {
    MIVO_PTP_EVENT = 0,
    MIVO_PTP_GENERAL = 1,
    MIVO_PTP_CLOCK_ID = 2,
    MIVO_PTP_SEND_TIME_ACK = 3
};

/* A decoded frame. Only the fields of its type are set; `message` points into
 * the decoder and stays valid until the next call on it. */
typedef struct mivo_ptp_frame {
    uint8_t type;
    /* EVENT, GENERAL */
    uint8_t interface_index;
    uint64_t timestamp;
    const uint8_t* message;
    size_t message_size;
    /* CLOCK_ID */
    uint8_t clock_identity[8];
    /* SEND_TIME_ACK */
    uint64_t send_time;
    uint8_t message_type;
    uint8_t domain_number;
    uint16_t sequence_id;
} mivo_ptp_frame;

typedef struct mivo_ptp_frame_decoder mivo_ptp_frame_decoder;

/* NULL only when out of memory. */
mivo_ptp_frame_decoder* mivo_ptp_frame_decoder_new(void);
void mivo_ptp_frame_decoder_free(mivo_ptp_frame_decoder* decoder);

/* Queues bytes read from the helper's stdout, in pieces of any size. Ignored
 * once the decoder has failed. 0, or -1 when out of memory. */
int mivo_ptp_frame_decoder_feed(mivo_ptp_frame_decoder* decoder, const uint8_t* bytes, size_t size);

/* 1: the next frame is in `*frame`; 0: more bytes are needed; -1: the decoder
 * has stopped for good (see mivo_ptp_frame_decoder_error), or a NULL
 * argument (errno EINVAL, the decoder untouched). */
int mivo_ptp_frame_decoder_next(mivo_ptp_frame_decoder* decoder, mivo_ptp_frame* frame);

/* At end of stream: 0, or -1 if a frame was left incomplete (that becomes the
 * decoder's error). */
int mivo_ptp_frame_decoder_finish(mivo_ptp_frame_decoder* decoder);

/* The text of the error that stopped the decoder and, in `*offset` (NULL
 * allowed), the stream position of the first byte of the frame that failed;
 * NULL while there is none. Valid until the decoder is freed. */
const char* mivo_ptp_frame_decoder_error(const mivo_ptp_frame_decoder* decoder, uint64_t* offset);

/* An EVENT (general == 0) or GENERAL frame for the helper's stdin. Like
 * snprintf: returns the frame's whole size (12 + message_size) and writes it
 * only if `out_size` is at least that; 0 if the message is longer than 65526
 * bytes and cannot be framed. */
size_t mivo_ptp_encode_packet_frame(int general, uint8_t interface_index, uint64_t timestamp,
                                    const uint8_t* message, size_t message_size, uint8_t* out,
                                    size_t out_size);

/* A 44-byte PTP version 2 DELAY_REQ from port (clock_identity, port_number)
 * with the given sequence and domain and a zero origin timestamp. 0, or -1
 * (a NULL identity or `out`: EINVAL; out of memory: ENOMEM, zeros written). */
#define MIVO_PTP_DELAY_REQ_SIZE 44
int mivo_ptp_build_delay_req(const uint8_t clock_identity[8], uint16_t port_number,
                             uint16_t sequence_id, uint8_t domain_number,
                             uint8_t out[MIVO_PTP_DELAY_REQ_SIZE]);

/* ---- PTP messages ------------------------------------------------------ */

/* "SYNC", "DELAY_REQ", "PDELAY_REQ", ... for the lower nibble of a message's
 * first byte; "RESERVED" for unassigned values. Static strings. */
const char* mivo_ptp_message_type_name(uint8_t message_type);

/* The 34-byte common header of a PTP message, field by field. The caller
 * sets struct_size to sizeof(mivo_ptp_header) as it was compiled; a library
 * with a longer struct fills only that much, so fields added at the end in
 * later versions do not break programs built against this one. */
typedef struct mivo_ptp_header {
    size_t struct_size;
    uint8_t transport_specific; /* upper nibble of byte 0 */
    uint8_t message_type;       /* lower nibble of byte 0 */
    uint8_t version;            /* lower nibble of byte 1 */
    uint16_t message_length;
    uint8_t domain_number;
    uint16_t flag_field;
    int64_t correction_field;   /* scaled nanoseconds (ns * 2^16) */
    uint8_t source_clock_identity[8];
    uint16_t source_port_number;
    uint16_t sequence_id;
    uint8_t control_field;
    int8_t log_message_interval;
} mivo_ptp_header;

/* Reads the header of `message` (`size` bytes) into `out`. Returns 0, or -1
 * if the message is shorter than 34 bytes, `out` is NULL or its struct_size
 * is smaller than sizeof(size_t). Nothing is validated: every field is
 * reported as found. */
int mivo_ptp_read_header(const uint8_t* message, size_t size, mivo_ptp_header* out);

/* The timestamp at offset 34 (origin, precise origin or receive timestamp,
 * by message type): 0, or -1 if the message is shorter than 44 bytes. */
int mivo_ptp_read_timestamp(const uint8_t* message, size_t size, uint64_t* seconds,
                            uint32_t* nanoseconds);

/* A clock identity as text: "001122.fffe.334455". Like snprintf: returns the
 * text's length (18) and writes as much as fits with a NUL. */
#define MIVO_PTP_CLOCK_IDENTITY_TEXT_SIZE 19
size_t mivo_ptp_format_clock_identity(const uint8_t clock_identity[8], char* out, size_t size);

/* ---- Log records (helper's stderr) ------------------------------------- */

enum {
    MIVO_PTP_LEVEL_ERROR = 1,
    MIVO_PTP_LEVEL_WARN = 2,
    MIVO_PTP_LEVEL_INFO = 4,
    MIVO_PTP_LEVEL_DEBUG = 5,
    MIVO_PTP_LEVEL_TRACE = 7
};

/* A decoded record. The strings are NUL-terminated and also have their sizes
 * (a text may hold NUL bytes); they stay valid until the next call on the
 * decoder. */
typedef struct mivo_ptp_record {
    uint8_t level;
    const char* file;
    size_t file_size;
    const char* module_path;
    size_t module_path_size;
    uint32_t line;
    const char* text;
    size_t text_size;
} mivo_ptp_record;

typedef struct mivo_ptp_record_decoder mivo_ptp_record_decoder;

mivo_ptp_record_decoder* mivo_ptp_record_decoder_new(void);
void mivo_ptp_record_decoder_free(mivo_ptp_record_decoder* decoder);
int mivo_ptp_record_decoder_feed(mivo_ptp_record_decoder* decoder, const uint8_t* bytes, size_t size);
/* As for frames: 1 a record, 0 more bytes needed, -1 stopped for good. */
int mivo_ptp_record_decoder_next(mivo_ptp_record_decoder* decoder, mivo_ptp_record* record);
int mivo_ptp_record_decoder_finish(mivo_ptp_record_decoder* decoder);
const char* mivo_ptp_record_decoder_error(const mivo_ptp_record_decoder* decoder, uint64_t* offset);

/* "ERROR", "WARN", "INFO", "DEBUG", "TRACE"; "UNKNOWN" for any other value. */
const char* mivo_ptp_level_name(uint8_t level);

/* ---- How a helper ended ------------------------------------------------ */

/* ORDERLY: its stdin was closed and it ended the way it does then.
 * FAILURE: anything else that a restart may mend (it ended by itself, was
 * killed, found a port in use).
 * PERMANENT: it cannot be executed, it refused its arguments, it may not
 * bind the PTP ports (the reason says how to give it the rights), or it
 * found a named interface missing (the reason lists those there are). */
enum {
    MIVO_PTP_HELPER_END_ORDERLY = 0,
    MIVO_PTP_HELPER_END_FAILURE = 1,
    MIVO_PTP_HELPER_END_PERMANENT = 2
};

/* Classifies a reaped helper: `stdin_closed` non-zero if the caller closed
 * its stdin, `final_record` its last log record (NULL: none). Returns one of
 * MIVO_PTP_HELPER_END_*, and one line saying why in `reason` (NULL and 0
 * allowed), cut to fit. */
int mivo_ptp_helper_end_classify(int stdin_closed, const mivo_ptp_exit* exit_info,
                                 const mivo_ptp_record* final_record, char* reason,
                                 size_t reason_size);

/* "orderly", "failure", "permanent"; "unknown" for any other value. */
const char* mivo_ptp_helper_end_name(int kind);

/* ---- Port identities --------------------------------------------------- */

/* A port identity as text: "001122.fffe.334455-1". Like snprintf. */
size_t mivo_ptp_format_port_identity(const uint8_t clock_identity[8], uint16_t port_number,
                                     char* out, size_t size);

/* ---- The library clock -------------------------------------------------
 *
 * PTP time for the application, from a helper the clock starts, supervises
 * and restarts (1 s doubling to 60 s; a permanent error is reported once and
 * ends the supervision), while the clock holds over. Run it either from your
 * own loop (wait for mivo_ptp_clock_fd() to be readable, then call
 * mivo_ptp_clock_process()) or on a thread of its own (mivo_ptp_clock_start()).
 * mivo_ptp_clock_now(), _master() and _next_event() may be called from any
 * thread; _process() from one thread at a time.
 *
 * Structs the caller allocates start with their `size`: set it to
 * sizeof(the struct) (the _init function does it for the options). The
 * library reads and writes only the fields that fit in `size`, so a program
 * built against an older header keeps working with a newer library. */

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

#endif /* MIVO_PTP_H */
