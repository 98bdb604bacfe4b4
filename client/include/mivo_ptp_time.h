/* The time page from C: the time of a clock that mivo-ptp-timed runs,
 * read from the instance's page (/run/mivo-ptp/<name>, docs/time-page.md)
 * without any right to change it. mivo_ptp_time_now() makes no system call
 * beyond the vDSO's CLOCK_MONOTONIC, allocates nothing, takes no lock and
 * may be called from any thread; a page of any content gives an error code
 * or a time, never a wild one. */
#ifndef MIVO_PTP_TIME_H
#define MIVO_PTP_TIME_H

#include <stddef.h>
#include <stdint.h>

#include "mivo_ptp_clock.h" /* mivo_ptp_path_quality */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mivo_ptp_time_reader mivo_ptp_time_reader;

/* Return codes of mivo_ptp_time_now(); mivo_ptp_time_strerror() says them. */
enum {
    MIVO_PTP_TIME_OK = 0,
    MIVO_PTP_TIME_EINVAL = -1,   /* a NULL handle or struct, or a size too small */
    MIVO_PTP_TIME_EMAGIC = -2,   /* not a time page */
    MIVO_PTP_TIME_EVERSION = -3, /* a layout this library does not know */
    MIVO_PTP_TIME_ESIZE = -4,    /* the page's size is wrong */
    MIVO_PTP_TIME_EBUSY = -5,    /* the writer stayed in the middle of a write */
    MIVO_PTP_TIME_ECONTENT = -6  /* a field out of its range */
};
const char* mivo_ptp_time_strerror(int code);

/* How far to trust a reading. */
enum {
    MIVO_PTP_TIME_FRESH = 0,   /* the daemon updates the page */
    MIVO_PTP_TIME_STALE = 1,   /* past its deadline: the daemon stopped updating it */
    MIVO_PTP_TIME_ENDED = 2,   /* the daemon ended cleanly */
    MIVO_PTP_TIME_REPLACED = 3 /* a new daemon's page has the name: mivo_ptp_time_reopen() */
};
/* "fresh", "stale", "ended", "replaced"; "unknown" for any other value. */
const char* mivo_ptp_time_status_name(int status);

typedef struct mivo_ptp_time_reading {
    size_t size;              /* set to sizeof(mivo_ptp_time_reading) */
    uint64_t monotonic_ns;    /* CLOCK_MONOTONIC of the reading */
    int64_t seconds;          /* PTP time; 0 while none is known */
    uint32_t nanoseconds;
    uint64_t bound_ns;        /* the error bound; UINT64_MAX while no time is known */
    int state;                /* MIVO_PTP_STATE_* of mivo_ptp_clock.h */
    int status;               /* MIVO_PTP_TIME_FRESH etc. */
    uint64_t updated_ns;      /* the daemon's last update (CLOCK_MONOTONIC) */
    uint64_t valid_until_ns;  /* stale from here on */
    int utc_valid;            /* UTC known: PTP timescale and a valid UTC offset */
    int64_t utc_seconds;
    uint32_t utc_nanoseconds;
    int has_master;
    uint8_t master_clock_identity[8];
    uint16_t master_port_number;
    /* One standard error of the estimate and the maximum error (see
     * mivo_ptp_time of mivo_ptp_clock.h); UINT64_MAX while no time is known. */
    uint64_t expected_error_ns;
    uint64_t max_error_ns;
    /* Read only when `size` reaches them: the network as the clock's
     * snapshot has it (see mivo_ptp_time of mivo_ptp_clock.h), master to slave and
     * slave to master; all 0 while nothing was measured. */
    mivo_ptp_path_quality to_slave;
    mivo_ptp_path_quality to_master;
} mivo_ptp_time_reading;

/* Opens instance `name`'s page (a name with a '/' is a path). NULL on
 * failure, with the reason in `error` (like snprintf; NULL allowed). */
mivo_ptp_time_reader* mivo_ptp_time_open(const char* name, char* error, size_t error_size);

/* The time now. 0 (see out->status), or a MIVO_PTP_TIME_E* code. */
int mivo_ptp_time_now(const mivo_ptp_time_reader* reader, mivo_ptp_time_reading* out);

/* The time at `monotonic_ns` (CLOCK_MONOTONIC ns): as mivo_ptp_time_now(). */
int mivo_ptp_time_at(const mivo_ptp_time_reader* reader, uint64_t monotonic_ns,
                     mivo_ptp_time_reading* out);

/* Maps the page the name leads to now (after REPLACED, or to retry after an
 * error): 0, or -1 with the reason in `error` (the old page stays). */
int mivo_ptp_time_reopen(mivo_ptp_time_reader* reader, char* error, size_t error_size);

/* NULL is allowed. */
void mivo_ptp_time_close(mivo_ptp_time_reader* reader);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_PTP_TIME_H */
