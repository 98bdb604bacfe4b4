// Error values: every fallible operation returns its result or an error, and
// each layer on the way up puts one line of context in front of the failure it
// got. An `Error` owns one message and, optionally, the cause below it; the
// entry point renders the whole chain, outermost first.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "format.hpp"

namespace mivo_ptp_helper {

class Error;

// Room for the text of an error object that is not stored as text (the
// description of an operating-system error number).
using TextScratch = std::span<char, 128>;

// Anything that can stand as the cause of an `Error`.
class ErrorObject {
public:
    virtual ~ErrorObject() = default;
    // The object's own text, without its causes. May point into `scratch`.
    virtual std::string_view text(TextScratch scratch) const = 0;
    // The object's own cause, if any; not owned by the caller.
    virtual const ErrorObject* source() const { return nullptr; }
    // Non-null exactly when the object is an `Error`'s inner part.
    virtual bool is_error() const { return false; }
};

using Cause = std::unique_ptr<ErrorObject>;

// A failed system call or stream operation: either an operating-system error
// number or a fixed text without a number ("failed to fill whole buffer", a
// message of the PTP parser). A plain value with its text held inline, so that
// creating one never allocates.
class IoError final : public ErrorObject {
public:
    static constexpr std::size_t MAX_TEXT = 96;

    static IoError os(int code) { return IoError(code); }
    static IoError last_os_error();
    static IoError other(std::string_view text);
    template <typename... A>
    static IoError format(fmt::format_string<A...> f, A&&... args) {
        IoError e(0);
        auto r = fmt::format_to_n(e.text_, MAX_TEXT, f, std::forward<A>(args)...);
        e.len_ = static_cast<std::uint8_t>(r.size < MAX_TEXT ? r.size : MAX_TEXT);
        return e;
    }

    // The operating-system error number, or 0 for an error without one.
    int raw_os_error() const { return code_; }
    std::string_view text(TextScratch scratch) const override;

    IoError(const IoError&) = default;
    IoError& operator=(const IoError&) = default;

private:
    explicit IoError(int code) : code_(code) {}
    int code_ = 0;
    std::uint8_t len_ = 0;
    char text_[MAX_TEXT] = {};
};

// Failure to convert text to an unsigned integer.
class IntParseError final : public ErrorObject {
public:
    enum class Kind : std::uint8_t { Empty, InvalidDigit, PosOverflow };
    explicit IntParseError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string_view text(TextScratch scratch) const override;

private:
    Kind kind_;
};

struct ErrorInner final : ErrorObject {
    std::string message;
    Cause source_;

    ErrorInner(std::string m, Cause s) : message(std::move(m)), source_(std::move(s)) {}
    std::string_view text(TextScratch) const override { return message; }
    const ErrorObject* source() const override { return source_.get(); }
    bool is_error() const override { return true; }
};

// The error value of the whole system: one pointer wide and move-only.
class Error {
public:
    // `Error::new`: an owned message and an optional owned cause.
    static Error new_(std::string message, Cause source = nullptr) {
        return Error(std::make_unique<ErrorInner>(std::move(message), std::move(source)));
    }
    template <typename E>
    static Error new_(std::string message, E&& source) {
        return new_(std::move(message), into_cause(std::forward<E>(source)));
    }

    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;

    const std::string& message() const { return inner_->message; }
    const ErrorObject* source() const { return inner_->source_.get(); }
    const ErrorObject& object() const { return *inner_; }

    // The chain rendering of this error as an owned text (tests, the client).
    std::string to_string() const;

    // Hands the inner part over as the cause of another error.
    static Cause into_cause(Error&& e) { return std::move(e.inner_); }
    static Cause into_cause(IoError&& e) { return std::make_unique<IoError>(e); }
    static Cause into_cause(const IoError& e) { return std::make_unique<IoError>(e); }
    static Cause into_cause(IntParseError&& e) { return std::make_unique<IntParseError>(e); }
    static Cause into_cause(Cause&& c) { return std::move(c); }

private:
    explicit Error(std::unique_ptr<ErrorInner> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<ErrorInner> inner_;
};

static_assert(sizeof(Error) == sizeof(void*));

template <typename T>
using Result = std::expected<T, Error>;

// Text of a context message: anything with a text rendering.
template <typename M>
std::string context_text(M&& message) {
    if constexpr (std::is_convertible_v<M, std::string_view>) {
        return std::string(std::string_view(message));
    } else {
        return fmt::to_string(std::forward<M>(message));
    }
}

// `context` on a result-or-error value: a success passes through, a failure
// becomes an `Error` with the message in front of the carried error.
template <typename T, typename E, typename M>
Result<T> context(std::expected<T, E>&& r, M&& message) {
    if (r) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*r);
        }
    }
    return std::unexpected(
        Error::new_(context_text(std::forward<M>(message)), Error::into_cause(std::move(r.error()))));
}

// `with_context`: as `context`, with the message produced only on failure.
template <typename T, typename E, typename F>
Result<T> with_context(std::expected<T, E>&& r, F&& producer) {
    if (r) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*r);
        }
    }
    return std::unexpected(
        Error::new_(context_text(producer()), Error::into_cause(std::move(r.error()))));
}

// `context` on an optional value: an empty one becomes an `Error` without cause.
template <typename T, typename M>
Result<T> context(std::optional<T>&& o, M&& message) {
    if (o) {
        return std::move(*o);
    }
    return std::unexpected(Error::new_(context_text(std::forward<M>(message))));
}

// Writes the chain rendering into `sink`, a callable taking a string_view and
// returning false when it refuses the write; stops at the first refusal.
template <typename Sink>
bool render_chain(const Error& e, Sink&& sink) {
    char scratch[128];
    if (!sink(e.message()) || !sink("\n")) {
        return false;
    }
    for (const ErrorObject* cause = e.source(); cause != nullptr; cause = cause->source()) {
        if (!sink("\nCaused by:\n\n")) {
            return false;
        }
        std::string_view text = cause->text(TextScratch(scratch));
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
            if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) {
                line.remove_suffix(1);
            }
            if (!sink("  ") || !sink(line) || !sink("\n")) {
                return false;
            }
            text.remove_prefix(next);
        }
    }
    return true;
}

}  // namespace mivo_ptp_helper

// The text rendering of an `Error` is its chain rendering.
template <>
struct fmt::formatter<mivo_ptp_helper::Error> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <typename Ctx>
    auto format(const mivo_ptp_helper::Error& e, Ctx& ctx) const {
        auto out = ctx.out();
        mivo_ptp_helper::render_chain(e, [&](std::string_view s) {
            out = std::copy(s.begin(), s.end(), out);
            return true;
        });
        return out;
    }
};

template <>
struct fmt::formatter<mivo_ptp_helper::IoError> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <typename Ctx>
    auto format(const mivo_ptp_helper::IoError& e, Ctx& ctx) const {
        char scratch[128];
        std::string_view t = e.text(mivo_ptp_helper::TextScratch(scratch));
        return std::copy(t.begin(), t.end(), ctx.out());
    }
};
