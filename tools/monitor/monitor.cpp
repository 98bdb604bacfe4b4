// The loop has two phases. Running: wait for helper output, a stop signal,
// the end of --duration or the slave clock's next moment, and handle every
// event that has arrived. The library's slave clock does the protocol (it
// answers the master's SYNCs, and in p2p mode the neighbours' PDELAY_REQs);
// the monitor hands the helper what each of its steps sends and shows what
// each step decided and measured. Ending (after a stop or a failure): close
// the helper's stdin, keep showing what it writes until both of its streams
// have ended, reap it. The clock is fed only while running, so nothing is
// sent once the stdin is closed and --count is never exceeded.
#include "monitor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <poll.h>

#include "clock_view.hpp"
#include "helper_end.hpp"
#include "interfaces.hpp"
#include "mivo_ptp/session.hpp"
#include "model/slave_clock.hpp"
#include "plot.hpp"
#include "signals.hpp"
#include "slave_units.hpp"
#include "tracking.hpp"
#include "warning_limit.hpp"

namespace mivo_ptp_monitor::monitor {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// How long a helper may take to end after its stdin is closed, and to be
/// reaped after its streams have ended.
constexpr milliseconds END_TIMEOUT{5'000};
constexpr milliseconds REAP_TIMEOUT{2'000};
/// Helper frames and records handled per wake: under a flood the loop still
/// stops for its summaries, requests and signals.
constexpr int MAX_EVENTS_PER_WAKE = 256;
constexpr double MAX_DURATION_S = 100.0 * 365 * 24 * 3600;

void complain(const std::string& message) {
    std::fprintf(stderr, "mivo-ptp-monitor: %s\n", message.c_str());
}

int poll_timeout(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) {
        return -1;
    }
    milliseconds left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

mivo_ptp::SlaveOptions clock_options(const options::Options& options) {
    mivo_ptp::SlaveOptions o;
    o.domain = options.domain;
    o.delay_req_log_interval = options.delay_req_interval;
    o.announce_receipt_timeout = options.announce_receipt_timeout;
    o.delay_mechanism = options.delay_mechanism;
    o.pdelay_req_log_interval = options.pdelay_req_interval;
    return o;
}

std::uint64_t monotonic_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The helper stamps with CLOCK_MONOTONIC, which is the steady clock here.
Clock::time_point as_time_point(std::optional<std::uint64_t> monotonic_ns) {
    return monotonic_ns ? Clock::time_point(std::chrono::nanoseconds(*monotonic_ns))
                        : Clock::time_point::max();
}

bool is_peer_delay_message(std::uint8_t message_type) {
    return message_type == mivo_ptp::PTP_PDELAY_REQ || message_type == mivo_ptp::PTP_PDELAY_RESP ||
           message_type == mivo_ptp::PTP_PDELAY_RESP_FOLLOW_UP;
}

class Run {
public:
    Run(const options::Options& options, output::Output& output, mivo_ptp::HelperSession session,
        signals::StopSignals signals)
        : options_(options),
          output_(output),
          session_(std::move(session)),
          signals_(std::move(signals)),
          clock_(clock_options(options)),
          p2p_(options.delay_mechanism == mivo_ptp::DelayMechanism::p2p) {}

    int run();

private:
    void wait_and_handle(Clock::time_point deadline);
    void handle(mivo_ptp::SessionEvent& event);
    void handle_frame(mivo_ptp::Frame& frame);
    void handle_packet(const mivo_ptp::PacketFrame& frame);
    /// The clock is fed while running, and only with --delay.
    bool feeding() const { return options_.delay && !stopping_; }
    /// Sends what the clock's step sends and shows what it decided and measured.
    void carry_out(const mivo_ptp::ClockStep& step);
    void measured(const slave::Measurement& measurement);
    void peer_measured(const mivo_ptp::peer_delay::Measured& measured);
    Clock::time_point clock_moment() const;
    void on_clock_time();
    void handle_record(mivo_ptp::LogRecord& record);
    /// The counts of warnings not shown (all of them at the end).
    void report_hidden_warnings(bool all);
    void check_identity(const message::ReceivedMessage& message);
    void hint_other_domain(const masters::Heard& heard, masters::Change change);
    void summarize_interval();
    Clock::time_point next_interval() const;
    void send(const mivo_ptp::OutgoingMessage& out);
    Summary make_summary(std::string exit_text, bool clean);
    /// False when the plot was asked for and could not be written.
    bool write_plot(Summary& summary);
    void stop(std::string reason);
    void fail(std::string reason, std::string message);
    bool streams_open();
    int finish();

    const options::Options& options_;
    output::Output& output_;
    mivo_ptp::HelperSession session_;
    signals::StopSignals signals_;
    /// The library's slave clock: the masters, the exchanges or peer delays,
    /// and the estimate that each exchange's offset is shown against.
    mivo_ptp::SlaveClock clock_;
    bool p2p_;

    bool stopping_ = false;
    std::string stop_reason_;
    /// Set by the first failure; the run then ends with status 1.
    std::optional<std::string> failure_;
    /// The helper's output ended before the monitor stopped it.
    bool ended_early_ = false;
    std::optional<mivo_ptp::LogRecord> final_record_;
    warning_limit::WarningLimit warnings_;
    /// The last wake stopped at MAX_EVENTS_PER_WAKE: the next one polls
    /// without waiting.
    bool backlog_ = false;
    stats::MessageCounts counts_;
    std::uint64_t stamp_fallbacks_ = 0;
    std::vector<double> delays_;
    tracking::Tracker tracker_;
    /// p2p only.
    tracking::PeerDelays peer_delays_;
    Clock::time_point interval_start_ = Clock::now();
    /// For the plot's caption.
    std::time_t started_ = std::time(nullptr);
    std::optional<std::string> hint_;
    std::optional<mivo_ptp::ClockIdentity> clock_identity_;
    /// Ports already warned about for carrying the helper's clock identity.
    std::vector<mivo_ptp::PortIdentity> identity_warned_;
};

Clock::time_point Run::next_interval() const {
    if (options_.summary_interval_s <= 0 || options_.summary_interval_s > MAX_DURATION_S) {
        return Clock::time_point::max();
    }
    return interval_start_ + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(options_.summary_interval_s));
}

// An interval without exchanges says nothing new and is not shown.
void Run::summarize_interval() {
    interval_start_ = Clock::now();
    tracking::Spread spread = p2p_ ? peer_delays_.take_interval() : tracker_.take_interval();
    if (spread.exchanges == 0) {
        return;
    }
    std::optional<PathView> path = path_of(clock_.snapshot(), p2p_);
    if (p2p_) {
        output_.peer_interval(spread, path);
    } else {
        output_.interval(spread, tracker_.current_fit(), path);
    }
}

void Run::stop(std::string reason) {
    if (!stopping_) {
        stopping_ = true;
        stop_reason_ = std::move(reason);
    }
}

void Run::fail(std::string reason, std::string message) {
    if (!failure_) {
        failure_ = std::move(message);
    }
    stop(std::move(reason));
}

bool Run::streams_open() {
    mivo_ptp::HelperProcess& process = session_.process();
    return process.stdout_fd() >= 0 || process.stderr_fd() >= 0;
}

int Run::run() {
    Clock::time_point deadline = Clock::time_point::max();
    // Beyond a century the deadline is as good as none, and the conversion
    // below could overflow.
    if (options_.duration_s && *options_.duration_s < MAX_DURATION_S) {
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(*options_.duration_s));
    }
    while (!stopping_) {
        wait_and_handle(std::min({deadline, next_interval(), clock_moment()}));
        on_clock_time();
        if (Clock::now() >= next_interval()) {
            summarize_interval();
        }
        if (!stopping_ && Clock::now() >= deadline) {
            stop("duration");
        }
    }
    if (options_.summary_interval_s > 0) {
        summarize_interval();  // the part of an interval before the stop
    }
    session_.process().close_stdin();
    Clock::time_point end_deadline = Clock::now() + END_TIMEOUT;
    while (streams_open() && Clock::now() < end_deadline) {
        wait_and_handle(end_deadline);
    }
    return finish();
}

void Run::wait_and_handle(Clock::time_point deadline) {
    mivo_ptp::HelperProcess& process = session_.process();
    pollfd fds[3] = {{signals_.fd(), POLLIN, 0},
                     {process.stdout_fd(), POLLIN, 0},
                     {process.stderr_fd(), POLLIN, 0}};
    // EINTR and time-out: the caller looks again.
    ::poll(fds, 3, backlog_ ? 0 : poll_timeout(deadline));
    if ((fds[0].revents & POLLIN) != 0) {
        if (std::optional<std::string> name = signals_.take()) {
            stop(*name);
        }
    }
    backlog_ = false;
    for (int handled = 0; handled < MAX_EVENTS_PER_WAKE; ++handled) {
        mivo_ptp::SessionEvent event = session_.next_event(milliseconds{0});
        if (std::holds_alternative<mivo_ptp::Timeout>(event)) {
            report_hidden_warnings(false);
            return;
        }
        handle(event);
    }
    backlog_ = true;
    report_hidden_warnings(false);
}

void Run::report_hidden_warnings(bool all) {
    for (const std::string& line : warnings_.lapsed(Clock::now(), all)) {
        output_.notice(mivo_ptp::LEVEL_WARN, line);
    }
}

void Run::handle(mivo_ptp::SessionEvent& event) {
    if (mivo_ptp::FrameEvent* frame = std::get_if<mivo_ptp::FrameEvent>(&event)) {
        handle_frame(frame->frame);
    } else if (mivo_ptp::RecordEvent* record = std::get_if<mivo_ptp::RecordEvent>(&event)) {
        handle_record(record->record);
    } else if (mivo_ptp::DecodeFailure* bad = std::get_if<mivo_ptp::DecodeFailure>(&event)) {
        bool frames = bad->stream == mivo_ptp::StreamId::Stdout;
        fail(frames ? "malformed frame" : "malformed log record",
             fmt::format("the helper wrote {} on {}: {}",
                         frames ? "a malformed frame" : "a malformed log record",
                         mivo_ptp::stream_name(bad->stream), bad->error.describe()));
    } else if (!stopping_) {
        // StdoutClosed or StderrClosed: the helper is going away by itself.
        ended_early_ = true;
        fail("helper ended early", "the helper ended early");
    }
}

void Run::handle_record(mivo_ptp::LogRecord& record) {
    stamp_fallbacks_ += helper_end::stamp_fallbacks(record);
    if (!hint_) {
        hint_ = helper_end::rights_hint(record);
    }
    if (stopping_ && helper_end::is_stdin_hang_up(record)) {
        output_.helper_ended(record);
    } else if (record.level != mivo_ptp::LEVEL_WARN || warnings_.admit(record.text, Clock::now())) {
        output_.record(record);
    }
    final_record_ = std::move(record);
}

// The helper sends only what the monitor gives it, and the monitor sends
// only DELAY_REQs, which the helper does not relay back, and in p2p mode the
// peer delay messages, which may loop back: anything else with the helper's
// identity comes from another PTP stack that uses it too.
void Run::check_identity(const message::ReceivedMessage& message) {
    const mivo_ptp::PortIdentity& from = message.header.source_port_identity;
    bool own_peer_delay = p2p_ && is_peer_delay_message(message.header.message_type) &&
                          from.port_number == mivo_ptp::SlaveClock::PORT_NUMBER;
    if (!clock_identity_ || from.clock_identity != *clock_identity_ || own_peer_delay ||
        std::ranges::find(identity_warned_, from) != identity_warned_.end()) {
        return;
    }
    identity_warned_.push_back(from);
    output_.notice(mivo_ptp::LEVEL_WARN,
                   fmt::format("{} from port {} carries the helper's own clock identity: two PTP "
                               "stacks on one host with one identity confuse every peer",
                               mivo_ptp::message_type_name(message.header.message_type),
                               mivo_ptp::format_port_identity(from)));
}

// A user who asked for a domain nobody serves learns it at the first master
// of another domain, not only at the end.
void Run::hint_other_domain(const masters::Heard& heard, masters::Change change) {
    if (change != masters::Change::New || heard.domain == options_.domain || clock_.master()) {
        return;
    }
    std::vector<std::uint8_t> domains = clock_.masters().domains();
    if (std::ranges::count(domains, options_.domain) > 0 ||
        std::ranges::count_if(clock_.masters().all(), [&](const masters::Heard& h) {
            return h.domain == heard.domain;
        }) > 1) {
        return;
    }
    output_.notice(mivo_ptp::LEVEL_INFO,
                   fmt::format("heard a master in domain {}, none yet in domain {} (see --domain)",
                               heard.domain, options_.domain));
}

void Run::handle_frame(mivo_ptp::Frame& frame) {
    if (const mivo_ptp::ClockIdFrame* id = std::get_if<mivo_ptp::ClockIdFrame>(&frame)) {
        output_.clock_id(*id);
        clock_identity_ = id->clock_identity;
        carry_out(clock_.on_helper_started(id->clock_identity, monotonic_now()));
    } else if (const mivo_ptp::SendTimeAckFrame* ack =
                   std::get_if<mivo_ptp::SendTimeAckFrame>(&frame)) {
        ++counts_.send_time_acks;
        output_.send_time_ack(*ack);
        if (feeding()) {
            carry_out(clock_.on_send_time_ack(*ack, monotonic_now()));
        }
    } else {
        handle_packet(std::get<mivo_ptp::PacketFrame>(frame));
    }
}

void Run::handle_packet(const mivo_ptp::PacketFrame& frame) {
    std::optional<message::ReceivedMessage> message = message::read_message(frame);
    if (!message) {
        fail("malformed frame",
             fmt::format("the helper relayed {} bytes, fewer than a PTP header",
                         frame.message.size()));
        return;
    }
    counts_.count_message(message->header.message_type);
    output_.message(*message);
    check_identity(*message);
    if (feeding()) {
        carry_out(clock_.on_message(*message, monotonic_now()));
    }
}

// What a step sends goes to the helper first, as the library's driver does
// it; the lines follow. The clock's events are not shown (its state is in
// each measurement's line) but for the peer delay fault, which the clock
// reports once a spell.
void Run::carry_out(const mivo_ptp::ClockStep& step) {
    for (const mivo_ptp::OutgoingMessage& out : step.outgoing) {
        send(out);
    }
    if (step.heard) {
        output_.heard(*step.heard, step.heard_change);
        hint_other_domain(*step.heard, step.heard_change);
    }
    if (step.master_chosen) {
        tracker_.reset();
        output_.master(*step.master_chosen, options_.domain);
    }
    if (step.master_lost) {
        tracker_.reset();
        output_.master_lost(options_.domain);
    }
    if (step.exchange) {
        measured(*step.exchange);
    }
    if (step.peer_delay) {
        peer_measured(*step.peer_delay);
    }
    for (const mivo_ptp::ClockEvent& e : step.events) {
        if (e.kind == mivo_ptp::ClockEvent::Kind::peer_delay_fault) {
            output_.notice(mivo_ptp::LEVEL_WARN, e.reason);
        }
    }
}

void Run::send(const mivo_ptp::OutgoingMessage& out) {
    if (std::expected<void, mivo_ptp::WaitError> sent = session_.send(mivo_ptp::encode_outgoing_frame(out));
        !sent) {
        std::optional<mivo_ptp::PtpHeaderView> view = mivo_ptp::read_ptp_header(out.message);
        fail("write failure", fmt::format("cannot send a {} to the helper: {}",
                                          mivo_ptp::message_type_name(
                                              view ? view->header.message_type : std::uint8_t{0x0F}),
                                          sent.error().message));
    }
}

Clock::time_point Run::clock_moment() const {
    return options_.delay ? as_time_point(clock_.next_deadline()) : Clock::time_point::max();
}

void Run::on_clock_time() {
    std::uint64_t now = monotonic_now();
    if (std::optional<std::uint64_t> due = clock_.next_deadline(); feeding() && due && *due <= now) {
        carry_out(clock_.on_time(now));
    }
}

void Run::peer_measured(const mivo_ptp::peer_delay::Measured& measured) {
    output_.peer_delay(measured, view_at(clock_.snapshot(), monotonic_now()));
    peer_delays_.add(measured);
    if (options_.summary_interval_s <= 0) {
        summarize_interval();
    }
    delays_.push_back(measured.delay_ns);
    if (options_.count && delays_.size() >= *options_.count) {
        stop("count");
    }
}

void Run::measured(const slave::Measurement& measurement) {
    estimate::Update update = tracker_.add(measurement);
    output_.measurement(measurement, update, view_of(clock_.snapshot(), measurement));
    if (options_.summary_interval_s <= 0) {
        summarize_interval();
    }
    delays_.push_back(measurement.result.mean_path_delay_ns);
    if (options_.count && delays_.size() >= *options_.count) {
        stop("count");
    }
}

int Run::finish() {
    report_hidden_warnings(true);
    mivo_ptp::HelperProcess& process = session_.process();
    std::optional<mivo_ptp::ExitInfo> exit = process.wait(REAP_TIMEOUT);
    if (!exit) {
        (void)process.kill(SIGKILL);
        exit = process.wait(REAP_TIMEOUT);
        fail(stop_reason_, "the helper did not end after its stdin was closed; killed it");
    }
    std::string exit_text = exit ? exit->describe() : "could not be reaped";
    std::optional<std::string> problem = failure_;
    if (ended_early_) {
        problem = exit ? helper_end::describe_early_end(final_record_, *exit)
                       : fmt::format("the helper ended early; {}",
                                     helper_end::describe_final_record(final_record_));
    } else if (!problem && exit) {
        problem = helper_end::check_stopped_end(final_record_, *exit);
    }
    Summary summary = make_summary(exit_text, !problem);
    bool plotted = write_plot(summary);
    output_.summary(summary);
    if (problem) {
        complain(*problem);
        if (hint_) {
            complain(*hint_);
        }
        return options::EXIT_FAILURE_STATUS;
    }
    return plotted ? options::EXIT_OK : options::EXIT_FAILURE_STATUS;
}

Summary Run::make_summary(std::string exit_text, bool clean) {
    Summary summary;
    summary.counts = counts_;
    summary.delay = stats::summarize(delays_);
    summary.peer_delay = p2p_;
    summary.stop_reason = stop_reason_;
    summary.helper_exit = std::move(exit_text);
    summary.clean = clean;
    if (!tracker_.points().empty()) {
        summary.residuals = tracker_.run_spread();
    }
    summary.fit = tracker_.run_fit();
    summary.masters = clock_.masters().all();
    summary.followed = clock_.master();
    summary.domain = options_.domain;
    summary.timestamps = options_.timestamps;
    summary.stamp_fallbacks = stamp_fallbacks_;
    summary.clock = summary_of(clock_.snapshot(), monotonic_now(), p2p_);
    return summary;
}

bool Run::write_plot(Summary& summary) {
    if (!options_.plot) {
        return true;
    }
    plot::Caption caption;
    if (const std::optional<slave::Master>& master = clock_.master()) {
        caption.master = fmt::format("{} on if{}", mivo_ptp::format_port_identity(master->port_identity),
                                     master->interface_index);
    }
    caption.interfaces = options_.interfaces;
    std::tm utc{};
    char date[32] = {};
    if (::gmtime_r(&started_, &utc) != nullptr) {
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &utc);
    }
    caption.date = date;
    caption.timestamps = options_.timestamps;
    caption.peer_delay = p2p_;
    if (std::expected<void, std::string> written =
            plot::write_svg(*options_.plot, p2p_ ? peer_delays_.points() : tracker_.points(), caption);
        !written) {
        complain("cannot write the plot: " + written.error());
        return false;
    }
    summary.plot = *options_.plot;
    return true;
}

// A selection the helper cannot use is named now, with what there is.
std::expected<void, std::string> check_interfaces(const std::vector<std::string>& selection) {
    if (selection.empty()) {
        return {};
    }
    std::expected<std::vector<interfaces::HostInterface>, std::string> host =
        interfaces::host_interfaces();
    if (!host) {
        return {};  // the helper will say what it finds
    }
    return interfaces::check_selection(selection, *host);
}

}  // namespace

int run(const options::Options& options, output::Output& output) {
    if (std::expected<void, std::string> usable = check_interfaces(options.interfaces); !usable) {
        complain(usable.error());
        return options::EXIT_FAILURE_STATUS;
    }
    std::expected<std::filesystem::path, std::string> helper = mivo_ptp::find_helper(options.helper);
    if (!helper) {
        bool not_found = options.helper.empty() && helper.error().starts_with("cannot find");
        complain(not_found ? helper.error() + "; give --helper PATH" : helper.error());
        return options::EXIT_FAILURE_STATUS;
    }
    std::expected<signals::StopSignals, std::string> signals = signals::StopSignals::install();
    if (!signals) {
        complain("cannot watch for SIGINT and SIGTERM: " + signals.error());
        return 1;
    }
    // The helper gets a session of its own, so that a Ctrl-C at the terminal
    // reaches only the monitor, which then ends the helper the orderly way by
    // closing its stdin, instead of both being killed at once.
    mivo_ptp::SpawnOptions spawn;
    spawn.new_session = true;
    std::expected<mivo_ptp::HelperSession, std::string> session =
        mivo_ptp::HelperSession::start(options::helper_options(options), helper->string(), spawn);
    if (!session) {
        complain("cannot start the helper: " + session.error());
        return 1;
    }
    Run run(options, output, std::move(*session), std::move(*signals));
    return run.run();
}

}  // namespace mivo_ptp_monitor::monitor
