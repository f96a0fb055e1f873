#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/json_write.h"
#include "common/log.h"
#include "common/text.h"

namespace tarnwick {
namespace {

TEST(ErrorReport, ShowsTheMessageThenItsCausesNumberedOnlyWhenThereAreSeveral) {
    struct Case {
        const char* name;
        Error error;
        std::string want;
    } cases[] = {
        {"no cause", Error("could not post the health report"), "Error: could not post the health report"},
        {"one cause", Error("reading feeds.json", Error("Permission denied (os error 13)")),
         "Error: reading feeds.json\n\nCaused by:\n    Permission denied (os error 13)"},
        {"two causes", Error("a", Error("b", Error("c"))), "Error: a\n\nCaused by:\n    0: b\n    1: c"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.want) << c.name;
}

Result<int> half(int x) {
    if (x % 2) return fail("odd");
    return x / 2;
}

Result<int> quarter(int x) {
    int h = TRY_CTX(half(x), "halving " + std::to_string(x));
    return TRY(half(h));
}

TEST(ErrorTry, ReturnsTheValueOrTheErrorWithItsContext) {
    EXPECT_EQ(quarter(8).value(), 2);
    auto r = quarter(3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), "halving 3: odd");
    EXPECT_EQ(quarter(6).error().chain(), "odd");
}

TEST(LogLine, QuotesOnlyValuesThatNeedIt) {
    struct Case {
        const char* value;
        const char* want;
    } cases[] = {
        {"plain", "f=plain"},
        {"", "f=\"\""},
        {"two words", "f=\"two words\""},
        {"say \"hi\"", "f=\"say \\\"hi\\\"\""},
        {"a=b", "f=\"a=b\""},
        {"line\nbreak\r\ttab", "f=\"line\\nbreak\\r\\ttab\""},
        {"back\\slash", "f=\"back\\\\slash\""},
        {"bell\x07", "f=\"bell\\u{07}\""},
        {"caf\xC3\xA9", "f=caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        LogEvent e{LogLevel::Info, "m", {{"f", c.value}}};
        EXPECT_EQ(format_log_line(e, "T"), std::string("T  INFO tarnwick: m ") + c.want) << c.value;
    }
}

TEST(LogLine, KeepsTheMessagesLineFeedsAndPutsFieldsAfterIt) {
    LogEvent e{LogLevel::Warn, "DRY_RUN, would post:\n*Title*\nhttp://x", {{"feed", "News"}, {"count", 3}}};
    EXPECT_EQ(format_log_line(e, "T"), "T  WARN tarnwick: DRY_RUN, would post:\n*Title*\nhttp://x feed=News count=3");
}

TEST(LogFilter, UnsetOrInvalidMeansInfo) {
    struct Case {
        const char* directives;
        int want;
    } cases[] = {
        {"", 2},         {"info", 2},           {"WARN", 1},        {" error ", 0},
        {"debug", 3},    {"trace", 4},          {"off", -1},        {"tarnwick=warn", 1},
        {"verbose", 2},  {"warn,tarnwick=debug", 3}, {"warn,bogus", 1}, {"other=trace", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_log_filter(c.directives), c.want) << c.directives;
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {" \t\n x y \r\n", "x y"},
        {"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},          // U+00A0, U+3000
        {"\xE2\x80\x8Bzero width", "\xE2\x80\x8Bzero width"},  // U+200B is not White_Space
        {"\xE2\x80\x8A", ""},                          // U+200A is
        {"tail\xC3", "tail\xC3"},                      // a cut sequence is not white space
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.want) << c.in;
}

TEST(Text, CountsAndCutsScalarValuesNeverSplittingASequence) {
    std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x89";  // a é € 🎉
    EXPECT_EQ(utf8_length(s), 4u);
    EXPECT_EQ(utf8_prefix_bytes(s, 2), 3u);
    EXPECT_EQ(utf8_prefix_bytes(s, 3), 6u);
    EXPECT_EQ(utf8_prefix_bytes(s, 99), s.size());
    EXPECT_TRUE(is_valid_utf8(s));
    for (std::string bad : {"\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xFF"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
        EXPECT_TRUE(is_valid_utf8(sanitize_utf8("x" + bad + "y")));
    }
    EXPECT_EQ(sanitize_utf8("x\xFFy"), "x\xEF\xBF\xBDy");
}

TEST(JsonString, EscapesQuotesBackslashesAndControlCharacters) {
    std::string out;
    append_json_string(out, std::string("a\"b\\c\n\t\x01\x7f\xC3\xA9", 11));
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\u0001\x7f\xC3\xA9\"");
}

TEST(Interrupt, ASigintEndsAWaitEarly) {
    ASSERT_TRUE(install_interrupt_handler());
    reset_interrupt_for_tests();
    EXPECT_FALSE(sleep_interruptible(std::chrono::milliseconds(10)));
    std::raise(SIGINT);
    EXPECT_TRUE(interrupt_requested());
    EXPECT_TRUE(sleep_interruptible(std::chrono::hours(1)));
    reset_interrupt_for_tests();
}

}  // namespace
}  // namespace tarnwick
