#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "common/credentials.h"
#include "common/error.h"
#include "common/interrupt.h"
#include "common/json_write.h"
#include "common/log.h"
#include "common/sha256.h"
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

TEST(LogLine, WritesNoControlCharacterRawInTheMessageOrAValue) {
    // A server's text (a 429 body, an error detail) reaching the log.
    const std::string hostile = std::string("ok\r\x1b[2Jgone\0nul\x7f", 16) + "\xC2\x9B" "31m" + "\xFF" + "\tend";
    LogEvent e{LogLevel::Warn, "chat text\n" + hostile, {{"error", hostile}}};
    std::string line = format_log_line(e, "T");
    EXPECT_EQ(line,
              "T  WARN tarnwick: chat text\nok\\r\\u{1b}[2Jgone\\u{00}nul\\u{7f}\\u{9b}31m\xEF\xBF\xBD\\tend "
              "error=\"ok\\r\\u{1b}[2Jgone\\u{00}nul\\u{7f}\\u{9b}31m\xEF\xBF\xBD\\tend\"");
    for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 || c == '\n') << int(c);
    EXPECT_EQ(line.find("\xC2\x9B"), std::string::npos);
}

TEST(LogLine, APlainMessageAndValueAreWrittenUnchanged) {
    std::string out;
    append_log_message(out, "posted \xE2\x80\xA2 caf\xC3\xA9\nsecond line");
    EXPECT_EQ(out, "posted \xE2\x80\xA2 caf\xC3\xA9\nsecond line");
    LogEvent e{LogLevel::Info, "m", {{"title", "Gr\xC3\xBC\xC3\x9F" "e"}}};
    EXPECT_EQ(format_log_line(e, "T"), "T  INFO tarnwick: m title=Gr\xC3\xBC\xC3\x9F" "e");
}

TEST(LogEvent, FieldValuesAreMaskedBeforeAnyoneSeesThem) {
    std::vector<LogEvent> seen;
    set_log_observer([&](const LogEvent& e) { seen.push_back(e); });
    testing::internal::CaptureStdout();
    log_warn("feed poll failed", {{"feed", "https://u:hunter2@a.example/f?token=s3cret"},
                                  {"error", "fetching feed https://u:hunter2@a.example/f?token=s3cret"}});
    std::string out = testing::internal::GetCapturedStdout();
    set_log_observer({});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen[0].field("feed"), "https://***@a.example/f?token=***");
    EXPECT_EQ(*seen[0].field("error"), "fetching feed https://***@a.example/f?token=***");
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
}

TEST(MaskUrlCredentials, HidesUserInfoAndCredentialParametersOnly) {
    struct Case {
        const char* name;
        std::string url;
        std::string want;
    } cases[] = {
        {"nothing to hide", "https://a.example/feed.xml?page=2#top", "https://a.example/feed.xml?page=2#top"},
        {"password", "http://user:hunter2@127.0.0.1:8080/feed", "http://***@127.0.0.1:8080/feed"},
        {"password and token", "http://user:hunter2@127.0.0.1:8080/feed?token=s3cret&x=1",
         "http://***@127.0.0.1:8080/feed?token=***&x=1"},
        {"user name alone is a token", "https://TOKEN@a.example/feed", "https://***@a.example/feed"},
        {"empty password", "https://user:@a.example/f", "https://***@a.example/f"},
        {"empty user info has nothing to hide", "https://@a.example/f", "https://@a.example/f"},
        {"password holding '@' and ':'", "https://u:p@ss:w@a.example/", "https://***@a.example/"},
        {"authority without path", "https://u:pw@a.example", "https://***@a.example"},
        {"user info before a query", "https://u@a.example?x=1", "https://***@a.example?x=1"},
        {"'@' in the path is no user info", "https://a.example/@user:x", "https://a.example/@user:x"},
        {"'@' in the query is no user info", "https://a.example/?to=a@b", "https://a.example/?to=a@b"},
        {"the words, any case",
         "https://a.example/?key=1&TOKEN=2&Secret=3&password=4&passwd=5&pwd=6&auth=7&apikey=8&API_KEY=9"
         "&access_token=10&sig=11&Signature=12",
         "https://a.example/?key=***&TOKEN=***&Secret=***&password=***&passwd=***&pwd=***&auth=***&apikey=***"
         "&API_KEY=***&access_token=***&sig=***&Signature=***"},
        {"names that contain a word",
         "https://a.example/?feed_token=1&private_token=2&auth_token=3&rss_token=4&client_secret=5&oauth_token=6"
         "&access_key=7&X-Amz-Signature=8&X-Amz-Credential=9&jwt=10&session=11&sessionid=12&credential=13"
         "&pass=14&api-key=15&JWT_Bearer=16",
         "https://a.example/?feed_token=***&private_token=***&auth_token=***&rss_token=***&client_secret=***"
         "&oauth_token=***&access_key=***&X-Amz-Signature=***&X-Amz-Credential=***&jwt=***&session=***"
         "&sessionid=***&credential=***&pass=***&api-key=***&JWT_Bearer=***"},
        {"other names stay", "https://a.example/?page=2&format=rss&id=7&q=tokyo+news&lang=en",
         "https://a.example/?page=2&format=rss&id=7&q=tokyo+news&lang=en"},
        {"empty value and bare name stay", "https://a.example/?token=&key", "https://a.example/?token=&key"},
        {"semicolon separators", "https://a.example/?a=1;sig=abc;b=2", "https://a.example/?a=1;sig=***;b=2"},
        {"fragment is not the query", "https://a.example/p#token=x", "https://a.example/p#token=x"},
        {"query ends at the fragment", "https://a.example/p?token=x#frag", "https://a.example/p?token=***#frag"},
        {"a URL inside a value", "https://a.example/r?next=https://u:pw@b.example/?key=k",
         "https://a.example/r?next=https://***@b.example/?key=***"},
        {"no scheme: the query is still masked", "a.example/f?token=t", "a.example/f?token=***"},
        {"blanks in front", " http://u:pw@h/?key=k", " http://***@h/?key=***"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_url_credentials(c.url), c.want) << c.name;
}

TEST(MaskUrlsInText, MasksEveryUrlAndKeepsTheTextAroundIt) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"error context", "fetching feed http://u:hunter2@h:1/feed?token=s3cret&x=1",
         "fetching feed http://***@h:1/feed?token=***&x=1"},
        {"user name alone", "fetching feed https://TOKEN@h/f: refused", "fetching feed https://***@h/f: refused"},
        {"URL mid-sentence", "feed http://h/f?key=k returned an error status",
         "feed http://h/f?key=*** returned an error status"},
        {"two URLs", "https://u:a@x/ then https://v:b@y/?sig=c", "https://***@x/ then https://***@y/?sig=***"},
        {"closing parenthesis is the text's", "for url (http://h/f?token=t)", "for url (http://h/f?token=***)"},
        {"balanced parentheses belong to the URL", "see http://h/wiki/A_(b)?key=k)",
         "see http://h/wiki/A_(b)?key=***)"},
        {"trailing full stop and colon are the text's", "at http://h/?pwd=p. And http://h/?pwd=q: cause",
         "at http://h/?pwd=***. And http://h/?pwd=***: cause"},
        {"quoted", "string \"https://u:pw@h/x\", expected", "string \"https://***@h/x\", expected"},
        {"line break ends a URL", "http://h/?auth=a\nnext line", "http://h/?auth=***\nnext line"},
        {"no URL", "connection refused: token=abc", "connection refused: token=abc"},
        {"a lone separator", "://u:p@h ?token=x", "://u:p@h ?token=x"},
        {"multi-byte text around", "\xC3\xA9 http://u:p@h/ \xC3\xA9", "\xC3\xA9 http://***@h/ \xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_urls_in_text(c.text), c.want) << c.name;
}

TEST(MaskErrorCredentials, MasksEveryMessageOfTheChain) {
    Error e("fetching feed http://u:pw@h/?token=t",
            Error("error sending request for url (http://h/)", Error("see http://u:pw@h/")));
    EXPECT_EQ(mask_error_credentials(e).chain(),
              "fetching feed http://***@h/?token=***: error sending request for url (http://h/): see http://***@h/");
}

TEST(Text, CollapsesUnicodeWhiteSpaceRunsIncludingLineBreaks) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"  Release\r\n  2.0\t notes \n", "Release 2.0 notes"},
        {"a\xC2\xA0\xE2\x80\xA8" "b", "a b"},  // U+00A0, U+2028
        {"\n\n", ""},
        {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(collapse_unicode_whitespace(c.in), c.want) << c.in;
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
    for (const auto& c : cases) {
        const std::optional<LogLevel> got = parse_log_filter(c.directives);
        EXPECT_EQ(got ? static_cast<int>(*got) : -1, c.want) << c.directives;
    }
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

// SIGTERM is a stop like Ctrl-C, with its own farewell line; the first stop
// signal names it. SIGHUP only ends the wait between passes, once.
TEST(Interrupt, SigtermStopsLikeSigintAndSighupAsksForAPass) {
    ASSERT_TRUE(install_interrupt_handler());
    ASSERT_TRUE(install_reload_handler());
    struct Case {
        const char* name;
        std::vector<int> signals;
        WaitEnd wait;
        std::string_view farewell;
    } cases[] = {
        {"nothing", {}, WaitEnd::Elapsed, "received Ctrl-C, shutting down"},
        {"SIGTERM", {SIGTERM}, WaitEnd::Interrupted, "received SIGTERM, shutting down"},
        {"SIGINT", {SIGINT}, WaitEnd::Interrupted, "received Ctrl-C, shutting down"},
        {"SIGTERM, then SIGINT", {SIGTERM, SIGINT}, WaitEnd::Interrupted, "received SIGTERM, shutting down"},
        {"SIGHUP", {SIGHUP}, WaitEnd::PassRequested, "received Ctrl-C, shutting down"},
        {"SIGHUP, then SIGTERM", {SIGHUP, SIGTERM}, WaitEnd::Interrupted, "received SIGTERM, shutting down"},
    };
    for (const Case& c : cases) {
        reset_interrupt_for_tests();
        for (int sig : c.signals) std::raise(sig);
        const bool stop = c.wait == WaitEnd::Interrupted;
        EXPECT_EQ(interrupt_requested(), stop) << c.name;
        // A wait of an hour ends at once when a signal is pending.
        const std::chrono::milliseconds wait = c.signals.empty() ? std::chrono::milliseconds(10) : std::chrono::hours(1);
        EXPECT_EQ(wait_for_next_pass(wait), c.wait) << c.name;
        if (stop) {
            EXPECT_EQ(shutdown_message(), c.farewell) << c.name;
        }
        // The pass asked for is started once, not at every later wait; a
        // SIGHUP never ends the pacing waits inside a pass.
        if (c.wait == WaitEnd::PassRequested) {
            EXPECT_EQ(wait_for_next_pass(std::chrono::milliseconds(10)), WaitEnd::Elapsed) << c.name;
            std::raise(SIGHUP);
            EXPECT_FALSE(sleep_interruptible(std::chrono::milliseconds(10))) << c.name;
        }
    }
    reset_interrupt_for_tests();
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// The FIPS 180-4 examples, and lengths around the padding's block edges.
TEST(Sha256, MatchesTheStandardVectorsAcrossBlockEdges) {
    struct Case {
        std::string data;
        const char* want;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(sha256_hex(c.data), c.want) << c.data.size() << " bytes";
}

}  // namespace
}  // namespace tarnwick
