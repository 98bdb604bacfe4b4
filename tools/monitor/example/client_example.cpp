// A main process in one page: start the helper, learn its clock identity,
// send one DELAY_REQ and get its send time back, show what the helper relays
// for five seconds, then end it the orderly way and show how it ended.
// Usage: client_example HELPER [HELPER OPTIONS...]
#include <chrono>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "mivo_ptp/frames.hpp"
#include "mivo_ptp/ptp.hpp"
#include "mivo_ptp/records.hpp"
#include "mivo_ptp/session.hpp"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s HELPER [HELPER OPTIONS...]\n", argv[0]);
        return 2;
    }
    std::vector<std::string> helper_argv(argv + 1, argv + argc);
    std::expected<mivo_ptp::HelperSession, std::string> session =
        mivo_ptp::HelperSession::start(helper_argv);
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().c_str());
        return 1;
    }

    // The first frame is always the helper's clock identity; our messages
    // must carry it as their source.
    std::expected<mivo_ptp::Frame, mivo_ptp::WaitError> first = session->wait_for_frame(5s);
    if (!first || !std::holds_alternative<mivo_ptp::ClockIdFrame>(*first)) {
        std::fprintf(stderr, "no CLOCK_ID frame: the helper did not start\n");
        for (const mivo_ptp::LogRecord& record : session->records_seen()) {
            std::fprintf(stderr, "%s\n", mivo_ptp::describe(record).c_str());
        }
        return 1;
    }
    mivo_ptp::ClockIdentity clock = std::get<mivo_ptp::ClockIdFrame>(*first).clock_identity;
    std::printf("helper clock identity %s\n", mivo_ptp::format_clock_identity(clock).c_str());

    // A DELAY_REQ from port 1, sent from the event socket of interface 0; the
    // helper answers with a SEND_TIME_ACK that carries the send time.
    std::vector<std::uint8_t> delay_req = mivo_ptp::build_delay_req(clock, 1, 0, 0, {});
    if (!session->send(mivo_ptp::encode_packet_frame(false, 0, 0, delay_req))) {
        std::fprintf(stderr, "cannot write to the helper\n");
    }

    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        mivo_ptp::SessionEvent event = session->next_event(100ms);
        if (const mivo_ptp::FrameEvent* frame = std::get_if<mivo_ptp::FrameEvent>(&event)) {
            std::printf("%s\n", mivo_ptp::describe(frame->frame).c_str());
        } else if (const mivo_ptp::RecordEvent* record = std::get_if<mivo_ptp::RecordEvent>(&event)) {
            std::printf("%s\n", mivo_ptp::describe(record->record).c_str());
        } else if (std::holds_alternative<mivo_ptp::StdoutClosed>(event)) {
            break;  // the helper ended by itself; its last record says why
        }
    }

    // Closing stdin is the way to stop the helper. Its final record is then
    // "Exited with error: Failed polling" caused by "Hang up during polling
    // on stdin for interface N", and it exits with status 0.
    session->process().close_stdin();
    std::expected<mivo_ptp::SessionOutput, mivo_ptp::WaitError> rest =
        session->collect_until_exit(5s);
    if (!rest) {
        std::fprintf(stderr, "%s\n", rest.error().message.c_str());
        return 1;
    }
    for (const mivo_ptp::LogRecord& record : rest->records) {
        std::printf("%s\n", mivo_ptp::describe(record).c_str());
    }
    std::printf("helper %s\n", rest->exit.describe().c_str());
    return rest->exit.exited && rest->exit.code == 0 ? 0 : 1;
}
