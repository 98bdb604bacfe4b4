// Error chains: construction, context wrapping and the exact chain rendering.
#include <gtest/gtest.h>

#include "error.hpp"

namespace mivo_ptp_helper {
namespace {

// Fixes the layout byte for byte: the top message, then for each cause an empty line, "Caused
// by:", another empty line and the cause's text indented by two spaces. The text ends in a single
// newline.
TEST(ErrorChain, RendersTheNineLineExample) {
    Error e = Error::new_("Failed to set thread priority",
                          Error::new_("Failed to set process priority", IoError::os(13)));
    EXPECT_EQ(e.to_string(),
              "Failed to set thread priority\n"
              "\n"
              "Caused by:\n"
              "\n"
              "  Failed to set process priority\n"
              "\n"
              "Caused by:\n"
              "\n"
              "  Permission denied (os error 13)\n");
}

TEST(ErrorChain, RendersCausesByTheirLines) {
    struct Case {
        const char* name;
        Cause cause;
        std::string want;
    };
    // An empty cause still gets its header, but yields no line below it. A line break at the end
    // adds no empty last line, so "a\r\nb\n" gives two lines, while an empty line in the middle is
    // kept and still carries the two-space indent.
    Case cases[] = {
        {"no cause", nullptr, "top\n"},
        {"empty cause text", Error::into_cause(Error::new_("")), "top\n\nCaused by:\n\n"},
        {"CRLF and LF split lines", Error::into_cause(IoError::other("a\r\nb\n")),
         "top\n\nCaused by:\n\n  a\n  b\n"},
        {"lone CR stays in the line", Error::into_cause(IoError::other("a\rb")),
         "top\n\nCaused by:\n\n  a\rb\n"},
        {"empty line inside", Error::into_cause(IoError::other("a\n\nb")),
         "top\n\nCaused by:\n\n  a\n  \n  b\n"},
        {"integer parse error", Error::into_cause(IntParseError(IntParseError::Kind::PosOverflow)),
         "top\n\nCaused by:\n\n  number too large to fit in target type\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Moves the cause out of the table, which is why neither the array nor the loop variable
        // is const.
        EXPECT_EQ(Error::new_("top", std::move(c.cause)).to_string(), c.want);
    }
}

// Splitting and indenting apply to causes alone; the top message goes out as it stands with one
// newline after it.
TEST(ErrorChain, OutermostMessageIsNeitherSplitNorIndented) {
    EXPECT_EQ(Error::new_("x\ny").to_string(), "x\ny\n");
}

// If a cause that is itself an Error rendered its whole chain as its text, "d" would appear twice.
// The chain here is a, b, d, so the source two levels below "b" is null.
TEST(ErrorChain, AnErrorCauseShowsOnlyItsOwnMessagePerLevel) {
    Error e = Error::new_("a", Error::new_("b\nc", Error::new_("d")));
    EXPECT_EQ(e.to_string(), "a\n\nCaused by:\n\n  b\n  c\n\nCaused by:\n\n  d\n");
    ASSERT_NE(e.source(), nullptr);
    EXPECT_TRUE(e.source()->is_error());
    EXPECT_EQ(e.source()->source()->source(), nullptr);
}

// The sink takes three writes and refuses the fourth, which is where the text of the cause would
// begin. The expected text therefore depends on how render_chain divides its output into writes,
// and regrouping them changes this result.
TEST(ErrorChain, RenderingStopsAtTheFirstRefusedWrite) {
    Error e = Error::new_("top", Error::new_("below"));
    std::string got;
    int writes = 0;
    bool ok = render_chain(e, [&](std::string_view s) {
        if (++writes > 3) {
            return false;
        }
        got.append(s);
        return true;
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(got, "top\n\nCaused by:\n\n");
}

TEST(OsError, TextIsStrerrorWithTheNumber) {
    char scratch[128];
    EXPECT_EQ(IoError::os(98).text(TextScratch(scratch)), "Address already in use (os error 98)");
    EXPECT_EQ(IoError::os(13).raw_os_error(), 13);
    // An error that did not come from the system has no number and reports 0.
    EXPECT_EQ(IoError::other("failed to fill whole buffer").raw_os_error(), 0);
}

// The flag shows that the message is not even built on success, so a costly producer costs nothing
// there.
TEST(Context, PassesSuccessThroughWithoutCallingTheProducer) {
    std::expected<int, IoError> ok = 7;
    bool called = false;
    Result<int> r = with_context(std::move(ok), [&] {
        called = true;
        return std::string("never");
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
    EXPECT_FALSE(called);
    EXPECT_TRUE(context(std::expected<void, IoError>{}, "unused"));
}

TEST(Context, WrapsFailuresAndEmptyOptionals) {
    std::expected<int, IoError> bad = std::unexpected(IoError::os(13));
    Result<int> r = with_context(std::move(bad), [] { return fmt::format("Failed to bind socket to port {}", 319); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Failed to bind socket to port 319\n\nCaused by:\n\n  Permission denied (os error 13)\n");

    // An empty optional carries no error of its own, so the message stands alone with no "Caused
    // by:" section.
    Result<int> none = context(std::optional<int>{}, "nothing there");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "nothing there\n");
    EXPECT_EQ(*context(std::optional<int>{5}, "unused"), 5);
}

// Checked at compile time; the body does nothing when the test runs.
TEST(Error, IsOnePointerWide) { static_assert(sizeof(Error) == sizeof(void*)); }

}  // namespace
}  // namespace mivo_ptp_helper
