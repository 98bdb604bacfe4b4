// Renderings of session events, and the record predicates most tests need.
#include <fmt/format.h>

#include "mivo_ptp/session.hpp"

namespace mivo_ptp {
namespace {

std::string render(const FrameEvent& e) { return "frame " + describe(e.frame); }
std::string render(const RecordEvent& e) { return "record " + describe(e.record); }
std::string render(const StdoutClosed&) { return "stdout closed"; }
std::string render(const StderrClosed&) { return "stderr closed"; }
std::string render(const DecodeFailure& e) {
    return fmt::format("decode failure on {}: {}", stream_name(e.stream), e.error.describe());
}
std::string render(const Timeout&) { return "timeout"; }

}  // namespace

std::string_view stream_name(StreamId stream) {
    return stream == StreamId::Stdout ? "stdout" : "stderr";
}

// The visit picks the render overload for the alternative the event holds, so a new kind of event
// needs its own render above.
std::string describe(const SessionEvent& event) {
    return std::visit([](const auto& e) { return render(e); }, event);
}

// The predicate owns its text, so it may outlive the caller's string. The whole text must match,
// case included.
RecordPredicate text_equals(std::string text) {
    return [text = std::move(text)](const LogRecord& r) { return r.text == text; };
}

// Matches anywhere in the text and minds case: "lock" matches "clock set" but not "Lock set".
RecordPredicate text_contains(std::string part) {
    return [part = std::move(part)](const LogRecord& r) {
        return r.text.find(part) != std::string::npos;
    };
}

}  // namespace mivo_ptp
