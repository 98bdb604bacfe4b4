/* The helper channel for main processes written in C (C99 or later), for
 * those who run the helper themselves: the helper as a child process, the
 * decoders of its frames (stdout) and log records (stderr), the encoders of
 * frames for its stdin, PTP messages read and built, how a helper ended.
 * Everything is an opaque handle or a plain struct, over the same code as
 * the C++ headers in mivo_ptp/; no C++ type and no exception crosses this
 * boundary. mivo_ptp_clock.h has the library clock, which runs a helper by
 * itself, mivo_ptp_time.h the time page; mivo_ptp.h includes all three.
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
 * Structs: mivo_ptp_header starts with its `struct_size`; the others of this
 * header are fixed as they are. A struct added later follows the clock's
 * convention (mivo_ptp_clock.h): its first field is `size_t size`.
 * Link: -lmivo_ptp_client (pkg-config mivo-ptp). */
#ifndef MIVO_PTP_CHANNEL_H
#define MIVO_PTP_CHANNEL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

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

#ifdef __cplusplus
}
#endif

#endif /* MIVO_PTP_CHANNEL_H */
