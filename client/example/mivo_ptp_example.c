/* A main process in C on the API of mivo_ptp.h, with its own poll() loop:
 * starts the helper, prints its clock identity and log records, answers the
 * first SYNC it relays with a DELAY_REQ and prints that message's
 * SEND_TIME_ACK, then closes the helper's stdin and prints how it ended.
 *
 *   mivo_ptp_example HELPER [HELPER ARGUMENTS...]
 *
 * Exit status 0 when all of that happened within 20 seconds. */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "mivo_ptp.h"

/* on_frame() compares each SEND_TIME_ACK with this sequence, so an acknowledgement with another id
   does not end the exchange. */
enum { DELAY_REQ_SEQUENCE = 7, LIMIT_S = 20 };

struct state {
    mivo_ptp_helper* helper;
    uint8_t clock_identity[8];
    int seen_clock_id, seen_sync, seen_ack;
};

static void print_id(const char* what, const uint8_t* id) {
    printf("%s ", what);
    for (int i = 0; i < 8; ++i) printf("%02x", id[i]);
}

/* Answers in the SYNC's own domain (byte 4 of its header) and on the interface it came in by. The
   identity comes from the CLOCK_ID frame, so that frame has to be handled before this call; until
   then the field is all zeros. */
static void send_delay_req(struct state* s, const mivo_ptp_frame* sync) {
    uint8_t message[MIVO_PTP_DELAY_REQ_SIZE];
    /* The frame needs 12 + 44 = 56 bytes, so it fits and the returned size is what was written. */
    uint8_t frame[64];
    char error[256];
    mivo_ptp_build_delay_req(s->clock_identity, 1, DELAY_REQ_SEQUENCE, sync->message[4], message);
    size_t size = mivo_ptp_encode_packet_frame(0, sync->interface_index, 0, message,
                                               sizeof message, frame, sizeof frame);
    if (mivo_ptp_helper_write(s->helper, frame, size, 1000, error, sizeof error) != 0)
        fprintf(stderr, "%s\n", error);
}

static void on_frame(struct state* s, const mivo_ptp_frame* f) {
    if (f->type == MIVO_PTP_CLOCK_ID) {
        for (int i = 0; i < 8; ++i) s->clock_identity[i] = f->clock_identity[i];
        print_id("clock identity", f->clock_identity);
        printf("\n");
        s->seen_clock_id = 1;
    } else if (f->type == MIVO_PTP_EVENT && f->message_size >= 44 && (f->message[0] & 0x0F) == 0 &&
               !s->seen_sync) {
        /* The sequence id is big-endian in bytes 30 and 31: 0x12, 0x34 reads as 4660. The size
           check above keeps these reads and the clock identity at byte 20 within the message. */
        unsigned sequence = (unsigned)(f->message[30] << 8 | f->message[31]);
        print_id("SYNC from", f->message + 20);
        printf(" sequence %u domain %u interface %u received %llu\n", sequence, f->message[4],
               f->interface_index, (unsigned long long)f->timestamp);
        /* Set before the request goes out, so later SYNCs are ignored even if the write fails; the
           request is not repeated. */
        s->seen_sync = 1;
        send_delay_req(s, f);
    } else if (f->type == MIVO_PTP_SEND_TIME_ACK && f->sequence_id == DELAY_REQ_SEQUENCE) {
        printf("SEND_TIME_ACK type %u sequence %u domain %u sent %llu\n", f->message_type,
               f->sequence_id, f->domain_number, (unsigned long long)f->send_time);
        s->seen_ack = 1;
        /* With its stdin closed the helper ends in an orderly way, and the end of its output
           streams then lets the loop in main() finish. */
        mivo_ptp_helper_close_stdin(s->helper);
    }
}

/* Reads what is there; 0 at end of stream or on a decode error, else 1. */
static int pump(struct state* s, int fd, mivo_ptp_frame_decoder* frames,
                mivo_ptp_record_decoder* records) {
    uint8_t buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) return 1; /* EAGAIN or EINTR: poll again */
    int got;
    if (frames) {
        mivo_ptp_frame frame;
        /* One read may hold several frames or only part of one, so the loop takes frames until the
           decoder wants more bytes. A frame's message points into the decoder, so on_frame() has
           to use it before the next call. */
        mivo_ptp_frame_decoder_feed(frames, buffer, (size_t)n);
        while ((got = mivo_ptp_frame_decoder_next(frames, &frame)) == 1) on_frame(s, &frame);
        /* At end of stream, leftover bytes of an incomplete frame turn got into -1 and are
           reported below; a stream that ends on a frame boundary leaves it at 0. */
        if (n == 0 && got == 0) got = mivo_ptp_frame_decoder_finish(frames);
    } else {
        mivo_ptp_record record;
        mivo_ptp_record_decoder_feed(records, buffer, (size_t)n);
        while ((got = mivo_ptp_record_decoder_next(records, &record)) == 1)
            printf("record %s: %s\n", mivo_ptp_level_name(record.level), record.text);
        if (n == 0 && got == 0) got = mivo_ptp_record_decoder_finish(records);
    }
    uint64_t offset = 0;
    const char* error = frames ? mivo_ptp_frame_decoder_error(frames, &offset)
                               : mivo_ptp_record_decoder_error(records, &offset);
    if (got < 0) fprintf(stderr, "%s at byte %llu\n", error, (unsigned long long)offset);
    return n > 0 && got >= 0;
}

int main(int argc, char** argv) {
    char error[512];
    if (argc < 2) {
        fprintf(stderr, "usage: %s HELPER [HELPER ARGUMENTS...]\n", argv[0]);
        return 2;
    }
    struct state s = {0};
    /* C guarantees that argv[argc] is NULL, so argv + 1 is already the NULL-terminated list that
       the spawn call needs. */
    s.helper = mivo_ptp_spawn((const char* const*)(argv + 1), error, sizeof error);
    if (!s.helper) {
        fprintf(stderr, "%s\n", error);
        return 1;
    }
    mivo_ptp_frame_decoder* frames = mivo_ptp_frame_decoder_new();
    mivo_ptp_record_decoder* records = mivo_ptp_record_decoder_new();
    struct pollfd fds[2] = {{mivo_ptp_helper_stdout_fd(s.helper), POLLIN, 0},
                            {mivo_ptp_helper_stderr_fd(s.helper), POLLIN, 0}};
    time_t end = time(NULL) + LIMIT_S;
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && time(NULL) < end) {
        /* The one-second timeout brings the loop back to its time limit even when the helper is
           silent. After a failed poll, such as one interrupted by a signal, revents is not used. */
        if (poll(fds, 2, 1000) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            /* A hangup also leads to a read, since the pipe may still hold data; the stream is
               dropped only when pump() reports its end or a decode error. poll() ignores entries
               with a negative descriptor. */
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
                !pump(&s, fds[i].fd, i == 0 ? frames : NULL, records))
                fds[i].fd = -1; /* stop watching; the handle still owns it */
        }
    }
    /* Needed when the loop ended without the acknowledgement, since on_frame() has not closed
       stdin then. */
    mivo_ptp_helper_close_stdin(s.helper);
    mivo_ptp_exit exit_info;
    /* If the helper still runs after 5 s this gives 0, and mivo_ptp_helper_free() below kills and
       reaps it. */
    int ended = mivo_ptp_helper_wait(s.helper, 5000, &exit_info);
    if (ended) {
        mivo_ptp_exit_describe(&exit_info, error, sizeof error);
        printf("helper %s\n", error);
    }
    mivo_ptp_frame_decoder_free(frames);
    mivo_ptp_record_decoder_free(records);
    mivo_ptp_helper_free(s.helper);
    /* exit_info is read only when the wait reaped the helper; the && order matters because it is
       otherwise not filled in. */
    int ok = ended && exit_info.exited && exit_info.code == 0;
    return ok && s.seen_clock_id && s.seen_sync && s.seen_ack ? 0 : 1;
}
