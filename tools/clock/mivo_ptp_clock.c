/* mivo-ptp-clock: follows the best PTP master through the library clock and
 * prints the clock's reading at a fixed interval, as a line of text or a
 * JSON object. It is also the example of the C API (mivo_ptp.h): the clock
 * runs from this program's own poll loop (mivo_ptp_clock_fd() and
 * mivo_ptp_clock_process()), beside a signalfd for SIGINT and SIGTERM.
 * With --service NAME it starts no helper: it reads the time page of a
 * running mivo-ptp-timed instance (mivo_ptp_time.h) and prints the same.
 *
 * Build: cc -std=c11 mivo_ptp_clock.c $(pkg-config --cflags --libs mivo-ptp) */
#define _GNU_SOURCE
#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include "mivo_ptp.h"

/* Separate from EXIT_FAILURE, so a script can tell a bad command line from a clock that cannot
   run. It must stay positive: parse_options() uses 0 and -1 for its other two outcomes. */
#define EXIT_USAGE 2
/* The array in run_options has one entry more than this, so even 64 names are followed by the NULL
   that main's memset() put there. */
#define MAX_INTERFACES 64

/* Filled by parse_options(); the strings point into argv and are not freed. Once -i is given,
   clock.interfaces points at the interfaces array of this same struct, so a copy of the struct
   would still refer to the original's array. */
struct run_options {
    mivo_ptp_clock_options clock;
    const char* interfaces[MAX_INTERFACES + 1];
    int interface_count;
    int json;
    long interval_ms;
    double duration_s; /* 0: until a signal */
    /* --profile first, then each setting given on its own over it. */
    const char* profile;
    /* -1 is outside the range of each of these options, so 0 still counts as given: domain 0, e2e
       and DSCP 0 can all override a profile. */
    int domain, delay_mechanism, announce_timeout, dscp; /* -1: not given */
    const char* service; /* a time page's instance or path; NULL: run a clock */
};

/* The ranges and defaults in this text are written by hand. They have to change together with the
   checks in parse_options() and the initial values in main(). */
static const char USAGE[] =
    "Usage: mivo-ptp-clock [OPTION]...\n"
    "Follows the best PTP master through mivo-ptp-helper and prints the library\n"
    "clock's reading (PTP time, error bound, state, master) every interval.\n"
    "\n"
    "  -i, --interface NAME     interface name or IPv4 address for the helper\n"
    "                           (repeatable; default: every usable interface)\n"
    "      --wait-for-interface an interface missing at the start is waited for\n"
    "                           (default: end with status 1, naming it and the\n"
    "                           interfaces there are)\n"
    "  -c, --clock-id 0xHEX     our clock identity (default: the first helper's)\n"
    "      --ttl N              TTL of the helper's outgoing packets, 1 to 255\n"
    "  -v, --verbose            the helper writes per-packet trace records, and\n"
    "                           every helper record is shown (else warnings and\n"
    "                           errors, at most 5 warnings of a kind a second\n"
    "                           and then a line with the count), on stderr\n"
    "      --timestamps MODE    kernel (default) or user\n"
    "      --kernel-filter      the helper filters in the kernel (default)\n"
    "      --no-kernel-filter   the helper filters in user space\n"
    "      --helper PATH        the helper binary (default: the installed one,\n"
    "                           else the build tree's)\n"
    "      --profile NAME       default, aes67 or smpte-2059-2: sets the domain,\n"
    "                           announce timeout, delay mechanism and DSCP (the\n"
    "                           options below override it, in any order)\n"
    "      --domain N           PTP domain to follow, 0 to 255 (default 0)\n"
    "      --delay-mechanism M  e2e (default), hybrid (unicast DELAY_REQs to the\n"
    "                           master, multicast if it does not answer) or p2p\n"
    "      --announce-timeout N ANNOUNCE intervals before a master is lost, 2 to\n"
    "                           10 (default 3)\n"
    "      --dscp N             DSCP of the helper's packets, 0 to 63 (default:\n"
    "                           the profile's, else not marked)\n"
    "      --delay-req-interval N\n"
    "                           e2e, hybrid: a DELAY_REQ at most every 2^N s, -7\n"
    "                           to 7 (default: as often as the master allows)\n"
    "      --pdelay-req-interval N\n"
    "                           p2p: a PDELAY_REQ every 2^N s, -7 to 7 (default 0)\n"
    "      --service NAME       read instance NAME's time page (a running\n"
    "                           mivo-ptp-timed; a NAME with '/' is a path) instead\n"
    "                           of starting a helper; the clock's options are unused\n"
    "      --json               one JSON object per line\n"
    "      --interval-ms N      milliseconds between samples (default 1000)\n"
    "      --duration S         stop after S seconds (default: at SIGINT/SIGTERM)\n"
    "  -h, --help               show this help and exit\n"
    "      --version            show the version and exit\n"
    "\n"
    "Each sample: monotonic_ns (CLOCK_MONOTONIC), ptp_seconds and ptp_nanoseconds,\n"
    "bound_ns (the error bound; none while no time is known), state (listening,\n"
    "locking, locked, holdover) and master (its port identity); in JSON also\n"
    "expected_error_ns (one standard error) and max_error_ns (half the round trip\n"
    "of the packets used, the stamps' bias and the line's error), and path: per\n"
    "direction (to_slave: the SYNCs, to_master: the DELAY_REQs or the peer delay)\n"
    "floor_found, floor_ns, queueing_p50_ns, queueing_p99_ns and share_used. Clock\n"
    "events (master changed, state changed, step, helper restarted) are lines of\n"
    "their own.\n"
    "With --service, a page that is not fresh adds its status (stale, ended,\n"
    "replaced) to each sample; an unreadable page is a line on stderr.\n"
    "Exit status: 0 after --duration or a signal; 1 when the clock cannot run\n"
    "(no helper, a helper that may not be run, refuses its arguments, lacks the\n"
    "rights to bind the PTP ports, or finds an interface missing at the start\n"
    "without --wait-for-interface), with the cause on stderr; 2 on a usage error.\n";

/* The values start at 256, above any character, so an option without a short letter cannot collide
   with 'i', 'c', 'v', 'h' or getopt's own ':' and '?'. */
enum {
    OPT_TTL = 256,
    OPT_TIMESTAMPS,
    OPT_KERNEL_FILTER,
    OPT_NO_KERNEL_FILTER,
    OPT_HELPER,
    OPT_DOMAIN,
    OPT_PROFILE,
    OPT_DELAY_MECHANISM,
    OPT_ANNOUNCE_TIMEOUT,
    OPT_DSCP,
    OPT_DELAY_REQ_INTERVAL,
    OPT_PDELAY_REQ_INTERVAL,
    OPT_SERVICE,
    OPT_JSON,
    OPT_INTERVAL,
    OPT_DURATION,
    OPT_WAIT_FOR_INTERFACE,
    OPT_VERSION
};

/* With a NULL flag, getopt_long() returns the last column. Options that also have a short letter
   return that letter, so one case in parse_options() serves both spellings. The all-zero entry
   ends the table. */
static const struct option LONG_OPTIONS[] = {
    {"interface", required_argument, NULL, 'i'},
    {"wait-for-interface", no_argument, NULL, OPT_WAIT_FOR_INTERFACE},
    {"clock-id", required_argument, NULL, 'c'},
    {"ttl", required_argument, NULL, OPT_TTL},
    {"verbose", no_argument, NULL, 'v'},
    {"timestamps", required_argument, NULL, OPT_TIMESTAMPS},
    {"kernel-filter", no_argument, NULL, OPT_KERNEL_FILTER},
    {"no-kernel-filter", no_argument, NULL, OPT_NO_KERNEL_FILTER},
    {"helper", required_argument, NULL, OPT_HELPER},
    {"domain", required_argument, NULL, OPT_DOMAIN},
    {"profile", required_argument, NULL, OPT_PROFILE},
    {"delay-mechanism", required_argument, NULL, OPT_DELAY_MECHANISM},
    {"announce-timeout", required_argument, NULL, OPT_ANNOUNCE_TIMEOUT},
    {"dscp", required_argument, NULL, OPT_DSCP},
    {"delay-req-interval", required_argument, NULL, OPT_DELAY_REQ_INTERVAL},
    {"pdelay-req-interval", required_argument, NULL, OPT_PDELAY_REQ_INTERVAL},
    {"service", required_argument, NULL, OPT_SERVICE},
    {"json", no_argument, NULL, OPT_JSON},
    {"interval-ms", required_argument, NULL, OPT_INTERVAL},
    {"duration", required_argument, NULL, OPT_DURATION},
    {"help", no_argument, NULL, 'h'},
    {"version", no_argument, NULL, OPT_VERSION},
    {NULL, 0, NULL, 0},
};

/* Returns the exit status so that a caller can report and leave in one statement. The format goes
   to vfprintf(), so text from the command line belongs in the arguments, not in the format. */
static int usage_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("mivo-ptp-clock: ", stderr);
    vfprintf(stderr, format, args);
    fputs("\nTry 'mivo-ptp-clock --help' for more information.\n", stderr);
    va_end(args);
    return EXIT_USAGE;
}

/* A whole decimal number within [min, max]. */
static int parse_long(const char* text, long min, long max, long* out) {
    char* end = NULL;
    /* strtol() leaves errno alone on success, so a value left from an earlier call would otherwise
       look like a range error. */
    errno = 0;
    long value = strtol(text, &end, 10);
    /* "end == text" catches text without a number, such as "", and "*end" catches trailing
       characters, as in "12x". Leading blanks and a plus sign pass, because strtol() accepts them.
       On failure *out is left as it was. */
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) {
        return 0;
    }
    *out = value;
    return 1;
}

/* 0x and 1 to 16 hexadecimal digits, as the helper's -c takes it. */
static int parse_clock_id(const char* text, uint8_t out[8]) {
    if (strncmp(text, "0x", 2) != 0 && strncmp(text, "0X", 2) != 0) {
        return 0;
    }
    const char* digits = text + 2;
    size_t n = strlen(digits);
    /* strspn() has to cover the whole text, which keeps out the signs, blanks and second 0x that
       strtoull() would accept. */
    if (n == 0 || n > 16 || strspn(digits, "0123456789abcdefABCDEF") != n) {
        return 0;
    }
    /* At most 16 hexadecimal digits are 64 bits, so this cannot overflow and needs no errno check. */
    uint64_t value = strtoull(digits, NULL, 16);
    for (int i = 0; i < 8; ++i) {
        /* Most significant byte first, so a short number is padded with zeros in front: 0x1234
           gives six zero bytes, then 0x12 (shift 8) and 0x34 (shift 0). */
        out[i] = (uint8_t)(value >> (56 - 8 * i));
    }
    return 1;
}

/* The index found is stored directly as the library's value, so the order of the names matters and
   the loop's bound must follow their number. An unknown name gives -1, which is also the "not
   given" mark, so the caller has to check it at once. */
static int delay_mechanism(const char* name) {
    static const char* const NAMES[] = {"e2e", "hybrid", "p2p"}; /* MIVO_PTP_DELAY_* order */
    for (int i = 0; i < 3; ++i) {
        if (strcmp(name, NAMES[i]) == 0) {
            return i;
        }
    }
    return -1;
}

/* The profile, then the settings given on their own. */
static int apply_settings(struct run_options* o) {
    /* This runs after the whole command line has been read, which makes the order of the options
       irrelevant: "--domain 5 --profile aes67" still ends with domain 5. */
    if (o->profile != NULL && mivo_ptp_clock_options_set_profile(&o->clock, o->profile) != 0) {
        return usage_error("--profile %s: must be default, aes67 or smpte-2059-2", o->profile);
    }
    /* parse_options() has limited the value to 0 to 255, so the cast loses nothing. */
    if (o->domain >= 0) {
        o->clock.domain = (uint8_t)o->domain;
    }
    if (o->delay_mechanism >= 0) {
        o->clock.delay_mechanism = o->delay_mechanism;
    }
    if (o->announce_timeout >= 0) {
        o->clock.announce_receipt_timeout = o->announce_timeout;
    }
    /* The one option sets both classes of packets, event and general, to the same value. */
    if (o->dscp >= 0) {
        o->clock.dscp_event = o->dscp;
        o->clock.dscp_general = o->dscp;
    }
    return 0;
}

/* 0 to go on, -1 to end with status 0 (after --help, --version), else the
 * exit status of a usage error. */
static int parse_options(int argc, char** argv, struct run_options* o) {
    long value = 0;
    char* end = NULL;
    opterr = 0; /* our messages, not getopt's */
    for (;;) {
        int option_index = 0;
        /* The leading ':' makes getopt_long() return ':' for a missing value instead of '?', so
           the two mistakes get different messages. */
        int c = getopt_long(argc, argv, ":i:c:vh", LONG_OPTIONS, &option_index);
        if (c == -1) {
            break;
        }
        switch (c) {
        case 'i':
            /* Checked before the store, so the last entry of the array stays NULL and ends the
               list. */
            if (o->interface_count == MAX_INTERFACES) {
                return usage_error("at most %d interfaces", MAX_INTERFACES);
            }
            o->interfaces[o->interface_count++] = optarg;
            /* Set only when a name is given; without -i the field keeps what
               mivo_ptp_clock_options_init() left in it. */
            o->clock.interfaces = o->interfaces;
            break;
        case OPT_WAIT_FOR_INTERFACE:
            o->clock.wait_for_interfaces = 1;
            break;
        case 'c':
            if (!parse_clock_id(optarg, o->clock.clock_identity)) {
                return usage_error("--clock-id %s: must be 0x followed by 1 to 16 hexadecimal digits", optarg);
            }
            o->clock.has_clock_identity = 1;
            break;
        case OPT_TTL:
            if (!parse_long(optarg, 1, 255, &value)) {
                return usage_error("--ttl %s: must be a number from 1 to 255", optarg);
            }
            o->clock.ttl = (int)value;
            break;
        case 'v':
            o->clock.verbose = 1;
            break;
        case OPT_TIMESTAMPS:
            if (strcmp(optarg, "kernel") == 0) {
                o->clock.timestamps = MIVO_PTP_TIMESTAMPS_KERNEL;
            } else if (strcmp(optarg, "user") == 0) {
                o->clock.timestamps = MIVO_PTP_TIMESTAMPS_USER;
            } else {
                return usage_error("--timestamps %s: must be kernel or user", optarg);
            }
            break;
        case OPT_KERNEL_FILTER:
            o->clock.kernel_filter = 1;
            break;
        case OPT_NO_KERNEL_FILTER:
            o->clock.kernel_filter = 0;
            break;
        case OPT_HELPER:
            o->clock.helper_path = optarg;
            break;
        case OPT_DOMAIN:
            if (!parse_long(optarg, 0, 255, &value)) {
                return usage_error("--domain %s: must be a number from 0 to 255", optarg);
            }
            /* Kept beside the clock's options until apply_settings(), since a profile named later
               on the line would otherwise be applied over it. */
            o->domain = (int)value;
            break;
        case OPT_PROFILE:
            o->profile = optarg;
            break;
        case OPT_DELAY_MECHANISM:
            o->delay_mechanism = delay_mechanism(optarg);
            if (o->delay_mechanism < 0) {
                return usage_error("--delay-mechanism %s: must be e2e, hybrid or p2p", optarg);
            }
            break;
        case OPT_ANNOUNCE_TIMEOUT:
            if (!parse_long(optarg, 2, 10, &value)) {
                return usage_error("--announce-timeout %s: must be a number from 2 to 10", optarg);
            }
            o->announce_timeout = (int)value;
            break;
        case OPT_DSCP:
            if (!parse_long(optarg, 0, 63, &value)) {
                return usage_error("--dscp %s: must be a number from 0 to 63", optarg);
            }
            o->dscp = (int)value;
            break;
        case OPT_DELAY_REQ_INTERVAL:
            if (!parse_long(optarg, -7, 7, &value)) {
                return usage_error("--delay-req-interval %s: must be a number from -7 to 7", optarg);
            }
            /* The number is an exponent of two: -3 means 1/8 s, 0 one second and 7 means 128 s. */
            o->clock.delay_req_log_interval = (int)value;
            break;
        case OPT_PDELAY_REQ_INTERVAL:
            if (!parse_long(optarg, -7, 7, &value)) {
                return usage_error("--pdelay-req-interval %s: must be a number from -7 to 7", optarg);
            }
            o->clock.pdelay_req_log_interval = (int)value;
            break;
        case OPT_SERVICE:
            o->service = optarg;
            break;
        case OPT_JSON:
            o->json = 1;
            break;
        case OPT_INTERVAL:
            /* The upper limit is one hour. Its 3600000 ms become 3.6e12 ns in the run loops, which
               is why they compute the interval in 64 bits. */
            if (!parse_long(optarg, 1, 3600L * 1000, &value)) {
                return usage_error("--interval-ms %s: must be a number from 1 to 3600000", optarg);
            }
            o->interval_ms = value;
            break;
        case OPT_DURATION:
            errno = 0;
            o->duration_s = strtod(optarg, &end);
            /* strtod() also accepts "nan" and "inf": the negated comparison rejects NaN along with
               zero and negative numbers, and the upper limit rejects infinity. 1e9 s is 1e18 ns,
               which fits in 64 bits with room to add the current monotonic time. */
            if (errno != 0 || end == optarg || *end != '\0' || !(o->duration_s > 0) ||
                o->duration_s > 1e9) {
                return usage_error("--duration %s: must be a positive number of seconds", optarg);
            }
            break;
        case 'h':
            fputs(USAGE, stdout);
            return -1;
        case OPT_VERSION:
            printf("mivo-ptp-clock %s\n", MIVO_VERSION);
            return -1;
        case ':':
            /* The option that lacks its value is the last word of the command line, and getopt has
               already stepped past it. */
            return usage_error("option %s needs a value", argv[optind - 1]);
        default:
            return usage_error("unknown option %s", argv[optind - 1]);
        }
    }
    /* getopt_long() moves words that are not options behind the others, so a stray argument is
       found here wherever it stood. */
    if (optind < argc) {
        return usage_error("unexpected argument %s", argv[optind]);
    }
    return apply_settings(o);
}

/* The one time base of this program: sample times, poll deadlines and warning windows all use it,
   so setting the system's wall clock does not disturb them. */
static uint64_t monotonic_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    /* The seconds are widened before the multiplication, which would overflow a 32-bit time_t. */
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void json_string(const char* text) {
    putchar('"');
    /* Read as unsigned char, because where char is signed the bytes from 0x80 up would be negative
       and taken for control characters. */
    for (const unsigned char* p = (const unsigned char*)text; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') {
            printf("\\%c", *p);
        } else if (*p < 0x20) {
            printf("\\u%04x", *p);
        } else {
            putchar(*p);
        }
    }
    putchar('"');
}

/* What a sample shows, from the clock or from a page. */
struct reading {
    uint64_t monotonic_ns;
    int64_t seconds;
    uint32_t nanoseconds;
    uint64_t bound_ns, expected_error_ns, max_error_ns; /* UINT64_MAX: no time known */
    int state;
    /* The network per direction. */
    const mivo_ptp_path_quality *to_slave, *to_master;
};

/* The name is printed without escaping, so it has to be a plain literal. No comma is written after
   the object; print_path() places it. */
static void print_path_leg(const char* name, const mivo_ptp_path_quality* q) {
    printf("\"%s\":{\"floor_found\":%s,\"floor_ns\":%.1f,\"queueing_p50_ns\":%.1f,"
           "\"queueing_p99_ns\":%.1f,\"share_used\":%.4f}",
           name, q->floor_found ? "true" : "false", q->floor_ns, q->queueing_p50_ns, q->queueing_p99_ns,
           q->share_used);
}

/* ,"path":{"to_slave":{...},"to_master":{...}}, null while no time is known. */
static void print_path(const struct reading* r, int known) {
    /* While no time is known the two legs are not read at all. */
    if (!known) {
        printf(",\"path\":null");
        return;
    }
    printf(",\"path\":{");
    print_path_leg("to_slave", r->to_slave);
    printf(",");
    print_path_leg("to_master", r->to_master);
    printf("}");
}

/* One sample: `r`, the master as text ("" for none) and, for a page that
 * is not fresh, its status (NULL for the clock's own). */
static void print_reading(const struct reading* r, const char* master, const char* page, int json) {
    /* bound_ns alone decides whether the time fields and the path hold values; state and master
       are printed in either case. */
    int known = r->bound_ns != UINT64_MAX;
    const char* state = mivo_ptp_clock_state_name(r->state);
    if (json) {
        printf("{\"monotonic_ns\":%" PRIu64 ",", r->monotonic_ns);
        if (known) {
            printf("\"ptp_seconds\":%" PRId64 ",\"ptp_nanoseconds\":%" PRIu32 ",\"bound_ns\":%" PRIu64 ",",
                   r->seconds, r->nanoseconds, r->bound_ns);
            printf("\"expected_error_ns\":%" PRIu64 ",\"max_error_ns\":%" PRIu64 ",", r->expected_error_ns,
                   r->max_error_ns);
        } else {
            printf("\"ptp_seconds\":null,\"ptp_nanoseconds\":null,\"bound_ns\":null,");
            printf("\"expected_error_ns\":null,\"max_error_ns\":null,");
        }
        printf("\"state\":\"%s\",\"master\":", state);
        if (master[0] != '\0') {
            json_string(master);
        } else {
            printf("null");
        }
        print_path(r, known);
        /* The member is left out for a fresh page and for the program's own clock, so its presence
           is itself the sign that something is off. */
        if (page != NULL) {
            printf(",\"page\":\"%s\"", page);
        }
        printf("}\n");
    } else {
        if (known) {
            /* The nanoseconds are padded to nine digits to form a decimal fraction: 42 ns is
               printed as .000000042, not .42. */
            printf("%" PRIu64 " ptp %" PRId64 ".%09" PRIu32 " bound %" PRIu64 " ns %s master %s", r->monotonic_ns,
                   r->seconds, r->nanoseconds, r->bound_ns, state, master[0] != '\0' ? master : "-");
        } else {
            printf("%" PRIu64 " ptp - bound - %s master %s", r->monotonic_ns, state,
                   master[0] != '\0' ? master : "-");
        }
        /* Without a page the format is just the newline; the extra argument is then evaluated and
           ignored, which C allows. */
        printf(page != NULL ? " page %s\n" : "\n", page);
    }
    /* Output to a pipe or file is buffered in blocks, so without the flush a reader would get
       samples late and in bursts. */
    fflush(stdout);
}

static void print_sample(const mivo_ptp_clock* clock, int json) {
    mivo_ptp_time t;
    /* The size is filled in before the call, as it is for m, p and event below; the library
       receives it with the struct. */
    t.size = sizeof t;
    uint64_t now = monotonic_ns();
    /* The return value is not needed: print_reading() sees from the bound whether a time is known. */
    mivo_ptp_clock_now(clock, now, &t);
    mivo_ptp_master_info m;
    m.size = sizeof m;
    char master[32] = "";
    /* For any result but 1 the text stays empty, which print_reading() shows as null or "-". */
    if (mivo_ptp_clock_master(clock, &m) == 1) {
        mivo_ptp_format_port_identity(m.clock_identity, m.port_number, master, sizeof master);
    }
    /* The values are given by position, so they must follow the member order of struct reading.
       The last two point into t, which lives until the print below is done. */
    struct reading r = {now,           t.seconds, t.nanoseconds, t.bound_ns, t.expected_error_ns,
                        t.max_error_ns, t.state,  &t.to_slave,   &t.to_master};
    print_reading(&r, master, NULL, json);
}

/* A sample from the page; a replaced page is opened again first. */
static void print_page_sample(mivo_ptp_time_reader* reader, const char* name, int json) {
    mivo_ptp_time_reading p;
    p.size = sizeof p;
    int code = mivo_ptp_time_now(reader, &p);
    /* If reopening fails, code is still OK and p still holds the first reading, so the sample is
       printed with the status "replaced" and the next sample tries again. */
    if (code == MIVO_PTP_TIME_OK && p.status == MIVO_PTP_TIME_REPLACED &&
        mivo_ptp_time_reopen(reader, NULL, 0) == 0) {
        code = mivo_ptp_time_now(reader, &p);
    }
    if (code != MIVO_PTP_TIME_OK) {
        /* An error costs only this sample: run_service() goes on and reads the page again at the
           next interval. */
        fprintf(stderr, "mivo-ptp-clock: %s: %s\n", name, mivo_ptp_time_strerror(code));
        return;
    }
    char master[32] = "";
    if (p.has_master) {
        mivo_ptp_format_port_identity(p.master_clock_identity, p.master_port_number, master, sizeof master);
    }
    /* NULL stands for fresh, so only the other states are named in the output. */
    const char* page = p.status == MIVO_PTP_TIME_FRESH ? NULL : mivo_ptp_time_status_name(p.status);
    struct reading r = {p.monotonic_ns, p.seconds,          p.nanoseconds, p.bound_ns,
                        p.expected_error_ns, p.max_error_ns, p.state, &p.to_slave, &p.to_master};
    print_reading(&r, master, page, json);
}

/* Prints the event; 1 if it ends the run (a permanent error). */
static int print_event(const mivo_ptp_clock_event* e, int json) {
    char master[32] = "";
    if (e->has_master) {
        mivo_ptp_format_port_identity(e->master_clock_identity, e->master_port_number, master,
                                      sizeof master);
    }
    const char* name = mivo_ptp_clock_event_name(e->kind);
    /* Every event starts with the time and its name; what follows depends on the kind. Kinds other
       than the three tested here are shown with their reason text. */
    if (json) {
        printf("{\"monotonic_ns\":%" PRIu64 ",\"event\":\"%s\"", e->monotonic_ns, name);
        if (e->kind == MIVO_PTP_CLOCK_EVENT_STATE_CHANGED) {
            printf(",\"from\":\"%s\",\"to\":\"%s\"", mivo_ptp_clock_state_name(e->old_state),
                   mivo_ptp_clock_state_name(e->new_state));
        } else if (e->kind == MIVO_PTP_CLOCK_EVENT_MASTER_CHANGED) {
            printf(",\"master\":");
            if (master[0] != '\0') json_string(master); else printf("null");
        } else if (e->kind == MIVO_PTP_CLOCK_EVENT_STEP) {
            printf(",\"step_ns\":%" PRId64, e->step_ns);
        } else {
            printf(",\"reason\":");
            json_string(e->reason);
        }
        printf("}\n");
    } else if (e->kind == MIVO_PTP_CLOCK_EVENT_STATE_CHANGED) {
        printf("%" PRIu64 " event %s %s -> %s\n", e->monotonic_ns, name,
               mivo_ptp_clock_state_name(e->old_state), mivo_ptp_clock_state_name(e->new_state));
    } else if (e->kind == MIVO_PTP_CLOCK_EVENT_MASTER_CHANGED) {
        printf("%" PRIu64 " event %s %s\n", e->monotonic_ns, name, master[0] != '\0' ? master : "none");
    } else if (e->kind == MIVO_PTP_CLOCK_EVENT_STEP) {
        printf("%" PRIu64 " event %s %" PRId64 " ns\n", e->monotonic_ns, name, e->step_ns);
    } else {
        printf("%" PRIu64 " event %s: %s\n", e->monotonic_ns, name, e->reason);
    }
    fflush(stdout);
    /* The event has gone to stdout like the others; the cause is repeated on stderr so that it is
       seen when stdout is piped elsewhere. The 1 makes run() return EXIT_FAILURE. */
    if (e->kind == MIVO_PTP_CLOCK_EVENT_HELPER_FAILED) {
        fprintf(stderr, "mivo-ptp-clock: %s\n", e->reason);
        return 1;
    }
    return 0;
}

/* Warnings of one kind (their text up to the first ": ", as the helper's
 * "Received invalid PTP message: ..." of every datagram of a flood): at
 * most WARNINGS_PER_WINDOW lines a second, then one line with the count of
 * those not shown once the second is over. A few kinds at a time; a kind
 * that gives way to a newer one reports its count first. */
#define WARNINGS_PER_WINDOW 5
#define WARNING_WINDOW_NS 1000000000ull
/* The table is searched from end to end for each warning, so it is kept small. When a new kind
   finds no match, the slot with the oldest window is reused. */
#define WARNING_KINDS 8

/* One slot of the limiter. In an unused slot all members are zero, so its window counts as the
   oldest and it is taken before a kind in use is replaced. */
struct warning_kind {
    /* Holds at most 79 characters and the terminating NUL; longer kinds that agree in their first
       79 characters are counted together. */
    char kind[80];
    uint64_t window_start;
    unsigned shown;
    unsigned long long hidden;
};

/* Handed to show_record() as its context, so it must outlive the clock. It has to start zeroed,
   since the slots are read before they are first written. */
struct record_view {
    int verbose;
    struct warning_kind kinds[WARNING_KINDS];
};


/* Prints the count, if there is one, and clears it. The window's start is needed for the elapsed
   time and is not changed here, so callers move it only after this call. */
static void report_hidden(struct warning_kind* k, uint64_t now) {
    if (k->hidden > 0) {
        fprintf(stderr, "helper WARN %llu more warnings \"%s\" in %.1f s\n", k->hidden, k->kind,
                (double)(now - k->window_start) / 1e9);
    }
    k->hidden = 0;
}

/* Whether to show a warning now; its kind is counted either way. */
static int admit_warning(struct record_view* view, const mivo_ptp_record* record, uint64_t now) {
    size_t length = 0;
    /* Counts the characters of the kind, up to the first ": ", the end of the text or the room in
       a slot. A colon without a space after it, as in "10:20", does not end the kind. The text is
       bounded by text_size and not by a NUL. */
    while (length < record->text_size && length < sizeof view->kinds[0].kind - 1 &&
           !(record->text[length] == ':' && length + 1 < record->text_size &&
             record->text[length + 1] == ' ')) {
        ++length;
    }
    struct warning_kind* k = NULL;
    struct warning_kind* oldest = &view->kinds[0];
    for (int i = 0; i < WARNING_KINDS && k == NULL; ++i) {
        struct warning_kind* c = &view->kinds[i];
        /* Comparing the lengths first makes this a match of the whole name; memcmp() alone would
           take "Clock" for the start of "Clock lost". An empty kind matches no slot. */
        if (strlen(c->kind) == length && memcmp(c->kind, record->text, length) == 0 && length > 0) {
            k = c;
        } else if (c->window_start < oldest->window_start) {
            /* The strict comparison keeps the first of equally old slots, so an empty table fills
               in order. */
            oldest = c;
        }
    }
    if (k == NULL) {
        k = oldest;
        /* Done before the name and the start are overwritten, because the line printed needs both
           from the old kind. */
        report_hidden(k, now);
        memcpy(k->kind, record->text, length);
        k->kind[length] = '\0';
        k->window_start = now;
        k->shown = 0;
    }
    /* Tested before the warning is counted, so one that arrives after the second is over opens a
       new window and is shown. For a slot taken just above the difference is 0. */
    if (now - k->window_start >= WARNING_WINDOW_NS) {
        report_hidden(k, now);
        k->window_start = now;
        k->shown = 0;
    }
    /* Of 12 warnings of one kind within a second, 5 are shown and 7 are hidden; the later line
       then says "7 more warnings". */
    if (k->shown < WARNINGS_PER_WINDOW) {
        ++k->shown;
        return 1;
    }
    ++k->hidden;
    return 0;
}

/* The counts of windows that are over, from the run's loop. */
static void report_lapsed_warnings(struct record_view* view, uint64_t now) {
    /* Without this pass, the count of a flood that has stopped would wait until the same kind came
       again or lost its slot. Slots with nothing hidden are left alone; admit_warning() renews
       their window at the next warning. */
    for (int i = 0; i < WARNING_KINDS; ++i) {
        struct warning_kind* k = &view->kinds[i];
        if (k->hidden > 0 && now - k->window_start >= WARNING_WINDOW_NS) {
            report_hidden(k, now);
            k->window_start = now;
            k->shown = 0;
        }
    }
}

/* The helper's records on stderr: warnings (rate-limited) and errors, and
 * with -v every record (the helper's per-packet trace included). */
static void show_record(const mivo_ptp_record* record, void* context) {
    struct record_view* view = context;
    /* Levels above MIVO_PTP_LEVEL_WARN are the less severe ones, so this drops them unless -v was
       given. */
    if (!view->verbose && record->level > MIVO_PTP_LEVEL_WARN) {
        return;
    }
    /* The order of the tests matters because admit_warning() counts what it is asked about:
       verbose output and errors must not reach it, and so they are not limited. */
    if (!view->verbose && record->level == MIVO_PTP_LEVEL_WARN &&
        !admit_warning(view, record, monotonic_ns())) {
        return;
    }
    /* The text is printed by its length, which printf() takes as an int, hence the cast. */
    fprintf(stderr, "helper %s %.*s\n", mivo_ptp_level_name(record->level), (int)record->text_size,
            record->text);
}

/* Millisecond poll time-out until `deadline` (monotonic ns). */
static int timeout_ms(uint64_t deadline) {
    uint64_t now = monotonic_ns();
    /* Tested first, since the unsigned subtraction below would wrap to a huge wait for a deadline
       already past. */
    if (deadline <= now) {
        return 0;
    }
    /* Rounded up: with 1.2 ms left poll() waits 2 ms. Rounding down would wake it before the
       deadline and make the loop spin until the time is reached. */
    uint64_t ms = (deadline - now + 999999) / 1000000;
    /* The cap keeps the result within an int; for a later deadline the loop just finds nothing due
       and waits again. */
    return ms > 60000 ? 60000 : (int)ms;
}

/* Polls, lets the clock work, prints its events and then a sample if one is due. It ends with
   success on a signal or after the duration, and with failure on a permanent helper error. The
   clock and the descriptor remain the caller's to release. */
static int run(mivo_ptp_clock* clock, const struct run_options* o, struct record_view* view,
               int signal_fd) {
    uint64_t interval = (uint64_t)o->interval_ms * 1000000u;
    uint64_t next_sample = monotonic_ns() + interval;
    /* Without a duration the end is the largest value, so next_sample sets every wake-up. With
       one, the end is measured just after next_sample's base: for 3 s at 1000 ms the third sample
       falls due no later than the end and is still printed. */
    uint64_t end = o->duration_s > 0 ? monotonic_ns() + (uint64_t)(o->duration_s * 1e9) : UINT64_MAX;
    for (;;) {
        uint64_t wake = next_sample < end ? next_sample : end;
        /* The clock's descriptor is asked for on every turn and not kept across turns. */
        struct pollfd fds[2] = {{mivo_ptp_clock_fd(clock), POLLIN, 0}, {signal_fd, POLLIN, 0}};
        /* The result is not needed: a time-out, activity and an interrupted call all lead to the
           same steps. revents starts at 0, so a failed poll() is not taken for a signal. */
        poll(fds, 2, timeout_ms(wake));
        /* Looked at before anything else, so a stop request ends the run without another sample. */
        if ((fds[1].revents & POLLIN) != 0) {
            return EXIT_SUCCESS;
        }
        /* Called after time-outs as well, not only when the descriptor is readable. */
        mivo_ptp_clock_process(clock);
        mivo_ptp_clock_event event;
        event.size = sizeof event;
        /* The queue is emptied before the sample is taken, so a state change is printed ahead of
           the sample that may show it. */
        while (mivo_ptp_clock_next_event(clock, &event) == 1) {
            if (print_event(&event, o->json)) {
                return EXIT_FAILURE;
            }
        }
        uint64_t now = monotonic_ns();
        report_lapsed_warnings(view, now);
        if (now >= next_sample) {
            print_sample(clock, o->json);
            /* Missed samples are skipped and not made up for, and the schedule keeps its grid:
               with an interval of 1 s, a sample due at 10 s but taken at 12.5 s is printed once
               and the next is due at 13 s. */
            while (next_sample <= now) {
                next_sample += interval;
            }
        }
        /* Comes after the sample, so one that is due when the duration ends is not lost. */
        if (now >= end) {
            return EXIT_SUCCESS;
        }
    }
}

/* --service: samples from the page until the duration or a signal. */
static int run_service(const struct run_options* o, int signal_fd) {
    char error[512];
    mivo_ptp_time_reader* reader = mivo_ptp_time_open(o->service, error, sizeof error);
    if (reader == NULL) {
        fprintf(stderr, "mivo-ptp-clock: %s\n", error);
        return EXIT_FAILURE;
    }
    uint64_t interval = (uint64_t)o->interval_ms * 1000000u;
    uint64_t next_sample = monotonic_ns() + interval;
    uint64_t end = o->duration_s > 0 ? monotonic_ns() + (uint64_t)(o->duration_s * 1e9) : UINT64_MAX;
    for (;;) {
        uint64_t wake = next_sample < end ? next_sample : end;
        /* Only the signal is waited for; the page is simply read whenever a sample is due. */
        struct pollfd fds[1] = {{signal_fd, POLLIN, 0}};
        poll(fds, 1, timeout_ms(wake));
        if ((fds[0].revents & POLLIN) != 0) {
            break;
        }
        uint64_t now = monotonic_ns();
        if (now >= next_sample) {
            print_page_sample(reader, o->service, o->json);
            /* Skips missed samples in the same way as run(). */
            while (next_sample <= now) {
                next_sample += interval;
            }
        }
        if (now >= end) {
            break;
        }
    }
    /* A signal and the end of the duration both leave the loop by break, so the reader is closed
       in this one place. The status is success even if some samples could not be read. */
    mivo_ptp_time_close(reader);
    return EXIT_SUCCESS;
}

/* The order of the steps matters: options first, then the signals blocked and put on a descriptor,
   and only then the page or the clock, both of which wait on that descriptor. */
int main(int argc, char** argv) {
    struct run_options o;
    /* The zeroes matter: they end the interface list, and leave profile and service NULL, which
       means not given. */
    memset(&o, 0, sizeof o);
    /* Comes after the memset(), which would wipe the defaults, and before parse_options(), which
       writes over them. */
    mivo_ptp_clock_options_init(&o.clock);
    o.interval_ms = 1000;
    o.domain = o.delay_mechanism = o.announce_timeout = o.dscp = -1;
    int parsed = parse_options(argc, argv, &o);
    if (parsed != 0) {
        return parsed < 0 ? EXIT_SUCCESS : parsed;
    }
    /* SIGINT and SIGTERM arrive on a descriptor; the helper starts with
     * every signal unblocked and in a session of its own, so the terminal's
     * Ctrl-C reaches only this program, which then ends the helper. */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    /* Blocking is what lets the signals reach the descriptor; unblocked, their default action
       would end the program before the clock is freed. It is done before the clock exists, so no
       stop signal slips in between. */
    sigprocmask(SIG_BLOCK, &stop_signals, NULL);
    /* Close-on-exec keeps the descriptor out of any program started from here. */
    int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd < 0) {
        fprintf(stderr, "mivo-ptp-clock: signalfd: %s\n", strerror(errno));
        return EXIT_FAILURE;
    }
    /* Taken before any clock is created, so the clock options that were parsed have no effect
       here. */
    if (o.service != NULL) {
        int status = run_service(&o, signal_fd);
        close(signal_fd);
        return status;
    }
    /* Static storage starts zeroed, which gives the empty slots admit_warning() relies on, and
       lasts as long as the program, so the callback's context stays valid. */
    static struct record_view view;
    view.verbose = o.clock.verbose;
    /* Set before mivo_ptp_clock_new(), which is handed these options. */
    o.clock.on_record = show_record;
    o.clock.on_record_context = &view;
    char error[512];
    mivo_ptp_clock* clock = mivo_ptp_clock_new(&o.clock, error, sizeof error);
    if (clock == NULL) {
        fprintf(stderr, "mivo-ptp-clock: %s\n", error);
        close(signal_fd);
        return EXIT_FAILURE;
    }
    int status = run(clock, &o, &view, signal_fd);
    /* run() returns on every path without releasing anything, so the clock and then the descriptor
       are released here, whatever the status. */
    mivo_ptp_clock_free(clock);
    close(signal_fd);
    return status;
}
