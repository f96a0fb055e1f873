/*
 * Tests the state file end to end: the JSON writer's exact layout and escapes, its chunked form,
 * the strict parser for the per-feed layout and the looser legacy one, loading with migration and
 * repair, streaming reads of large files, and saving through a temporary file. Written text must
 * parse back equal and rewrite to identical bytes, with sets and maps in unsigned byte order. A
 * failed load names a cause with its line and column and leaves the file untouched. Saves write a
 * .json.tmp file beside the target and rename it over the target. A new file gets mode 0600 and an
 * existing file keeps its mode, and nothing standing at the temporary path is written through.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <string>

#include "common/file.h"
#include "common/json_write.h"
#include "common/sys.h"
#include "state/state.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::LogCapture;
using testing::PrivateTmpfs;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The checked-in example must equal the writer's output for one feed with two seen keys, byte for
// byte.
const std::string kExample = std::string(TARNWICK_TEST_DATA) + "/state/example.json";

// A state touching every field, escape and ordering rule of the writer.
State rich_state() {
    State s;
    FeedState& news = s.feeds["news-group"];
    // The seen keys cover quotes, backslashes, control bytes and a character beyond the BMP;
    // "/posts/10" sorts before "/posts/2" because the comparison is by bytes.
    news.seen = {"/posts/2", "/posts/10", "quote\" back\\slash", "tab\tnl\ncr\r", "ctl\x01\x1f", "caf\u00e9 \U0001F600"};
    // These fields are set to their limits: a negative pause here, the largest 32-bit count next,
    // and the largest 64-bit pause under the empty feed key below.
    news.paused_until = -5;
    news.burst_strikes = 4294967295u;
    news.fail_streak = 20;
    news.failure_alerted = true;
    // A feed holding only defaults must still be written, with paused_until written as null.
    s.feeds["https://example.com/feed.xml"] = FeedState{};
    s.feeds[""].paused_until = 9223372036854775807;
    s.seeded = {"https://example.com/feed.xml", "https://b.example/rss"};
    s.watch["https://site.example"] = WatchState{1767945900, "https://site.example/feed"};
    // A default WatchState has last_checked 0 and no found address.
    s.watch["\u00fcber"] = WatchState{};
    return s;
}

TEST(WriteStateJson, WritesTheExampleFileByteForByte) {
    State s;
    // The keys are given out of order, and the writer must sort them.
    s.feeds["news-group"].seen = {"/posts/2", "/posts/1"};
    EXPECT_EQ(write_state_json(s), read_file(kExample));
}

TEST(WriteStateJson, WritesEveryFieldInTableOrderWithEscapes) {
    State s;
    s.feeds["b"].seen = {"x\"\\\x01\u00e9"};
    s.feeds["b"].paused_until = 1700000000;
    s.feeds["b"].burst_strikes = 2;
    s.feeds["b"].fail_streak = 3;
    s.feeds["b"].failure_alerted = true;
    s.feeds["a"] = FeedState{};
    // "B" is written before "z" because uppercase letters have smaller byte values.
    s.seeded = {"z", "B"};
    // Watch entries are written by key, w1 before w2, and an absent found value is written as
    // null.
    s.watch["w2"] = WatchState{-1, std::nullopt};
    s.watch["w1"] = WatchState{7, "https://f.example/\u00e9"};
    const std::string want =
        "{\n"
        "  \"feeds\": {\n"
        "    \"a\": {\n"
        "      \"seen\": [],\n"
        "      \"paused_until\": null,\n"
        "      \"burst_strikes\": 0,\n"
        "      \"fail_streak\": 0,\n"
        "      \"failure_alerted\": false\n"
        "    },\n"
        "    \"b\": {\n"
        "      \"seen\": [\n"
        "        \"x\\\"\\\\\\u0001\u00e9\"\n"
        "      ],\n"
        "      \"paused_until\": 1700000000,\n"
        "      \"burst_strikes\": 2,\n"
        "      \"fail_streak\": 3,\n"
        "      \"failure_alerted\": true\n"
        "    }\n"
        "  },\n"
        "  \"seeded\": [\n"
        "    \"B\",\n"
        "    \"z\"\n"
        "  ],\n"
        "  \"watch\": {\n"
        "    \"w1\": {\n"
        "      \"last_checked\": 7,\n"
        "      \"found\": \"https://f.example/\u00e9\"\n"
        "    },\n"
        "    \"w2\": {\n"
        "      \"last_checked\": -1,\n"
        "      \"found\": null\n"
        "    }\n"
        "  }\n"
        "}";
    EXPECT_EQ(write_state_json(s), want);
}

TEST(WriteStateJson, WritesAnEmptyStateCompactly) {
    // Empty containers are written as {} and [] on one line instead of being opened across several
    // lines.
    EXPECT_EQ(write_state_json(State{}), "{\n  \"feeds\": {},\n  \"seeded\": [],\n  \"watch\": {}\n}");
}

TEST(StateRoundTrip, AWrittenFileReadsBackEqualAndRewritesToTheSameBytes) {
    const State original = rich_state();
    const std::string text = write_state_json(original);
    auto parsed = parse_state_json(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, original);
    // The rewrite must reproduce the text exactly, so parsing loses nothing that the writer emits.
    EXPECT_EQ(write_state_json(*parsed), text);
}

TEST(StateRoundTrip, SetsAndMapsAreOrderedByUnsignedBytes) {
    State s;
    s.seeded = {"\u00e9", "z", "Z", "", "a\x7f"};
    const std::string text = write_state_json(s);
    // The seeded list must begin at the first "seeded" in the text and list the empty key, "Z",
    // "a\x7f", "z" and then the non-ASCII key.
    EXPECT_EQ(text.find("\"seeded\": [\n    \"\",\n    \"Z\",\n    \"a\x7f\",\n    \"z\",\n    \"\u00e9\"\n  ]"),
              text.find("\"seeded\"")) << text;
}

TEST(WriteStateJson, EscapesEverySpecialByteWhereverItSitsInAKey) {
    // Keys are scanned for escapes a word at a time; a special byte must be
    // found at any offset, in short keys and in the overlapping last word.
    const char specials[] = {'"', '\\', '\0', '\x01', '\n', '\x1f'};
    // The plain bytes include 0x7f and high bytes, which the writer leaves unescaped, so a key
    // made of them must appear verbatim.
    const char plain[] = {' ', '!', '#', '[', ']', '\x7f', '\x80', '\xff', '0', 'A'};
    for (size_t len = 1; len <= 19; ++len) {
        for (size_t pos = 0; pos < len; ++pos) {
            for (char c : specials) {
                std::string key(len, 'k');
                key[pos] = c;
                State s;
                s.seeded.insert(key);
                std::string want = "\"seeded\": [\n    ";
                // The expected form comes from append_json_string, so the writer's word-wise scan
                // is checked against the byte-wise escaper.
                append_json_string(want, key);
                const std::string text = write_state_json(s);
                ASSERT_NE(text.find(want), std::string::npos)
                    << "byte " << int(static_cast<unsigned char>(c)) << " at " << pos << " of " << len << "\n" << text;
            }
        }
        std::string key;
        for (size_t i = 0; i < len; ++i) key += plain[i % sizeof plain];
        State s;
        s.seeded.insert(key);
        ASSERT_NE(write_state_json(s).find("    \"" + key + "\"\n"), std::string::npos) << "length " << len;
    }
}

TEST(WriteStateJsonChunked, PiecesJoinToTheWholeTextAndAFailedDrainStops) {
    State s;
    // 3000 keys spread over seven feeds, plus 50 watch entries, make the text long enough for many
    // 100-byte pieces.
    for (int i = 0; i < 3000; ++i) s.feeds["f" + std::to_string(i % 7)].seen.insert("/key/" + std::to_string(i));
    for (int i = 0; i < 50; ++i) s.watch["w" + std::to_string(i)] = WatchState{i, "x"};
    const std::string whole = write_state_json(s);
    // Chunk sizes run from one byte to twice the whole text; even a chunk larger than the text
    // must give the same bytes.
    for (size_t chunk : {size_t{1}, size_t{100}, size_t{4096}, whole.size() * 2}) {
        std::string joined;
        size_t pieces = 0;
        const std::function<bool(std::string_view)> drain = [&](std::string_view piece) {
            EXPECT_FALSE(piece.empty());
            joined += piece;
            ++pieces;
            return true;
        };
        EXPECT_TRUE(write_state_json_chunked(s, chunk, drain));
        EXPECT_EQ(joined, whole) << "chunk " << chunk;
        if (chunk == 100) {
            // With 100-byte chunks, more than size/200 pieces shows that the output was handed
            // over as it was produced, not once at the end.
            EXPECT_GT(pieces, whole.size() / 200) << "the text was not streamed";
        }
    }
    size_t calls = 0;
    const std::function<bool(std::string_view)> refuse = [&](std::string_view) {
        ++calls;
        return false;
    };
    // A drain that returns false must end the writing after its first call, and the whole call
    // then reports failure.
    EXPECT_FALSE(write_state_json_chunked(s, 100, refuse));
    EXPECT_EQ(calls, 1u);
}

TEST(LoadState, ReadsTheExampleFile) {
    // The feed key is used only when a legacy file is migrated, so any value works for a file in
    // the current layout.
    auto state = load_state(kExample, "unused");
    ASSERT_OK(state);
    State want;
    want.feeds["news-group"].seen = {"/posts/1", "/posts/2"};
    EXPECT_EQ(*state, want);
}

TEST(ParseStateJson, AcceptsWhatTheRulesAllow) {
    struct Case {
        const char* name;
        std::string text;
        State want;
    };
    State paused;
    paused.feeds["f"].seen = {"k"};
    // The smallest int64 is written as -9223372036854775807 - 1 because the literal
    // 9223372036854775808 does not fit a signed 64-bit type before negation.
    paused.feeds["f"].paused_until = -9223372036854775807 - 1;
    State max_counts;
    max_counts.feeds["f"].burst_strikes = 4294967295u;
    // The text gives -0 for fail_streak, which reads as 0 even though -1 is refused.
    max_counts.feeds["f"].fail_streak = 0;
    State plain_feed;
    plain_feed.feeds["f"] = FeedState{};
    State deduplicated;
    deduplicated.feeds["f"].seen = {"a", "b", "c"};
    deduplicated.seeded = {"u"};
    State watched;
    watched.watch["s"] = WatchState{0, std::nullopt};
    watched.watch["t"] = WatchState{9223372036854775807, "https://t.example/feed"};
    State unknown_dropped;
    unknown_dropped.feeds["f"] = FeedState{};
    unknown_dropped.watch["s"] = WatchState{};
    State escaped;
    escaped.feeds["f"].seen = {"\u00e9\U0001F600/\n"};
    // A missing or null paused_until gives the same default feed. Unknown members are read past
    // and dropped, even when they hold numbers beyond 64 bits or huge exponents.
    const Case cases[] = {
        {"only an empty feeds object", R"({"feeds":{}})", State{}},
        {"white space around the value", " \n\t{ \"feeds\" : { } }\r\n ", State{}},
        {"smallest paused_until", R"({"feeds":{"f":{"seen":["k"],"paused_until":-9223372036854775808}}})", paused},
        {"largest counters", R"({"feeds":{"f":{"seen":[],"burst_strikes":4294967295,"fail_streak":-0}}})", max_counts},
        {"null paused_until", R"({"feeds":{"f":{"seen":[],"paused_until":null}}})", plain_feed},
        {"missing paused_until", R"({"feeds":{"f":{"seen":[]}}})", plain_feed},
        {"duplicates in sets collapse", R"({"feeds":{"f":{"seen":["c","a","b","a","c"]}},"seeded":["u","u"]})",
         deduplicated},
        {"watch defaults and values",
         R"({"feeds":{},"watch":{"s":{},"t":{"found":"https://t.example/feed","last_checked":9223372036854775807}}})",
         watched},
        {"escapes decoded", R"({"feeds":{"f":{"seen":["\u00e9\ud83d\ude00\/\n"]}}})", escaped},
        {"unknown keys at every level, any value",
         R"({"v":2,"feeds":{"f":{"seen":[],"x":{"a":[1,2.5,{"b":null}],"c":"d"},"y":18446744073709551616,)"
         R"("z":-1e300}},"watch":{"s":{"note":[[[true]]],"last_checked":0}},"extra":{"seen":5}})",
         unknown_dropped},
        {"a top-level seen beside feeds is ignored", R"({"seen":["x","y"],"feeds":{}})", State{}},
    };
    for (const auto& c : cases) {
        auto got = parse_state_json(c.text);
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, c.want) << c.name;
    }
}


TEST(ParseStateJson, RejectsTextThatBreaksTheRules) {
    struct Case {
        const char* name;
        std::string text;
    };
    // This text uses kMaxStateNesting + 1 brackets, two more than the deepest text accepted by
    // AcceptsNestingUpToTheCap, so it must be rejected.
    const std::string deep = "{\"feeds\":{},\"x\":" + std::string(kMaxStateNesting + 1, '[') +
                             std::string(kMaxStateNesting + 1, ']') + "}";
    // Integer fields take only plain integers in range, so 1.0, 1e2 and null are refused. A
    // repeated key is refused at any level, even inside an unknown value.
    const Case cases[] = {
        {"empty text", ""},
        {"only white space", " \n"},
        {"null", "null"},
        {"an array", "[]"},
        {"a string", R"("feeds")"},
        {"feeds missing", R"({"seeded":[],"watch":{}})"},
        {"feeds not an object", R"({"feeds":[]})"},
        {"seen missing", R"({"feeds":{"f":{"paused_until":null}}})"},
        {"seen not an array", R"({"feeds":{"f":{"seen":{}}}})"},
        {"a seen member not a string", R"({"feeds":{"f":{"seen":["a",1]}}})"},
        {"a seen member null", R"({"feeds":{"f":{"seen":[null]}}})"},
        {"a feed state not an object", R"({"feeds":{"f":[]}})"},
        {"burst_strikes -1", R"({"feeds":{"f":{"seen":[],"burst_strikes":-1}}})"},
        {"burst_strikes 4294967296", R"({"feeds":{"f":{"seen":[],"burst_strikes":4294967296}}})"},
        {"fail_streak a fraction", R"({"feeds":{"f":{"seen":[],"fail_streak":1.0}}})"},
        {"fail_streak an exponent", R"({"feeds":{"f":{"seen":[],"fail_streak":1e2}}})"},
        {"fail_streak null", R"({"feeds":{"f":{"seen":[],"fail_streak":null}}})"},
        {"paused_until beyond 64 bits", R"({"feeds":{"f":{"seen":[],"paused_until":9223372036854775808}}})"},
        {"paused_until far beyond 64 bits", R"({"feeds":{"f":{"seen":[],"paused_until":-99999999999999999999}}})"},
        {"paused_until a string", R"({"feeds":{"f":{"seen":[],"paused_until":"1"}}})"},
        {"failure_alerted a number", R"({"feeds":{"f":{"seen":[],"failure_alerted":0}}})"},
        {"last_checked null", R"({"feeds":{},"watch":{"s":{"last_checked":null}}})"},
        {"found a number", R"({"feeds":{},"watch":{"s":{"found":5}}})"},
        {"seeded not an array", R"({"feeds":{},"seeded":"u"})"},
        {"watch not an object", R"({"feeds":{},"watch":[]})"},
        {"feeds given twice", R"({"feeds":{},"feeds":{}})"},
        {"a feed key given twice", R"({"feeds":{"f":{"seen":[]},"f":{"seen":[]}}})"},
        {"seen given twice", R"({"feeds":{"f":{"seen":[],"seen":[]}}})"},
        {"a watch key given twice", R"({"feeds":{},"watch":{"s":{},"s":{}}})"},
        {"found given twice", R"({"feeds":{},"watch":{"s":{"found":null,"found":null}}})"},
        {"an unknown key given twice", R"({"feeds":{},"x":1,"x":2})"},
        {"a key given twice inside an unknown value", R"({"feeds":{},"x":{"a":1,"a":1}})"},
        {"trailing characters", R"({"feeds":{}} x)"},
        {"a second value", R"({"feeds":{}}{})"},
        {"trailing NUL and text", std::string(R"({"feeds":{}})") + '\0' + "junk"},
        {"trailing comma", R"({"feeds":{},})"},
        {"a comment", R"({"feeds":{}} // note)"},
        {"single quotes", R"({'feeds':{}})"},
        {"unterminated", R"({"feeds":{)"},
        {"a byte order mark", "\xEF\xBB\xBF{\"feeds\":{}}"},
        {"a lone high surrogate escape", R"({"feeds":{"f":{"seen":["\ud800"]}}})"},
        {"a lone low surrogate escape in a key", R"({"feeds":{"\udc00":{"seen":[]}}})"},
        {"a lone low surrogate escape in a member", R"({"feeds":{},"seeded":["a\udfffb"]})"},
        {"nesting deeper than the cap", deep},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_state_json(c.text).has_value()) << c.name;
}

TEST(ParseStateJson, AcceptsNestingUpToTheCap) {
    // The root object and "x" take two levels of the cap.
    const size_t depth = kMaxStateNesting - 1;
    const std::string text =
        "{\"feeds\":{},\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    EXPECT_TRUE(parse_state_json(text).has_value());
}

TEST(ParseStateJson, SurvivesAHugeNestingAttack) {
    // Iterative parsing and the cap: no stack overflow, just a rejection.
    const std::string text = std::string(1'000'000, '[') ;
    EXPECT_FALSE(parse_state_json(text).has_value());
    EXPECT_FALSE(parse_legacy_state_json(text).has_value());
    const std::string objects = [] {
        std::string t;
        // 200000 nested object openings test the cap on objects as well as on arrays.
        for (int i = 0; i < 200'000; ++i) t += "{\"a\":";
        return t;
    }();
    EXPECT_FALSE(parse_state_json(objects).has_value());
}

TEST(ParseLegacyStateJson, ReadsAFlatSeenSetIgnoringOtherMembers) {
    // Other members are ignored, even a feeds member that is not an object, and duplicate seen
    // keys collapse. A repeated, missing or non-string seen makes the text fail as legacy.
    auto legacy = parse_legacy_state_json(R"({"version":1,"seen":["b","a","b"],"feeds":7})");
    ASSERT_TRUE(legacy.has_value());
    EXPECT_EQ(legacy->seen, (KeySet{"a", "b"}));
    EXPECT_FALSE(parse_legacy_state_json(R"({"seen":["a"],"seen":[]})").has_value());
    EXPECT_FALSE(parse_legacy_state_json(R"({"other":[]})").has_value());
    EXPECT_FALSE(parse_legacy_state_json(R"({"seen":[1]})").has_value());
}

// ---- load_state ----

TEST(LoadState, AMissingFileGivesAnEmptyStateAndCreatesNothing) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    LogCapture logs;
    auto state = load_state(path, "U");
    ASSERT_OK(state);
    EXPECT_EQ(*state, State{});
    // A load must not create the state file or any temporary file beside it.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_TRUE(logs.events().empty());
}

TEST(LoadState, AnEmptyPathGivesAnEmptyState) {
    // An empty path means there is no state file, which is not an error.
    auto state = load_state("", "U");
    ASSERT_OK(state);
    EXPECT_EQ(*state, State{});
}

TEST(LoadState, UnreadableOrNonUtf8FilesAreReadFailures) {
    TempDir dir;
    const std::string bad_text = dir.file("latin1.json");
    // Byte 0xe9 on its own is not valid UTF-8, so this text is refused as a read failure before
    // any JSON parsing.
    write_file(bad_text, "{\"feeds\":{\"caf\xe9\":{\"seen\":[]}}}");
    const std::string a_directory = dir.file("sub");
    std::filesystem::create_directory(a_directory);
    for (const std::string& path : {bad_text, a_directory}) {
        auto state = load_state(path, "U");
        ASSERT_FALSE(state.has_value()) << path;
        EXPECT_EQ(state.error().message(), "reading state file " + path);
        ASSERT_NE(state.error().cause(), nullptr) << path;
    }
    // The UTF-8 check's own error is kept as the cause.
    EXPECT_EQ(load_state(bad_text, "U").error().cause()->message(), not_utf8_error().message());
}

TEST(LoadState, TextOfNeitherLayoutFailsNamingTheReasonAndItsPosition) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    struct Case {
        const char* name;
        std::string text;
        std::string cause;
    };
    // Lines and columns are 1-based, and columns count characters. In the last case the two-byte
    // character puts the second "feeds" at column 32 rather than at byte 33.
    const Case cases[] = {
        {"empty", "", "EOF while parsing a value at line 1 column 1"},
        {"truncated in a seen list", "{\n  \"feeds\": {\n    \"f\": {\n      \"seen\": [\n        \"/a\"",
         "EOF while parsing a list at line 5 column 13"},
        {"truncated after a comma", "{\"feeds\":{\"f\":{\"seen\":[\"/a\",", "EOF while parsing a value at line 1 column 29"},
        {"a byte-order mark", "\xEF\xBB\xBF{\"feeds\":{}}",
         "expected value, found a byte-order mark (U+FEFF) at line 1 column 1"},
        {"a duplicate key", "{\n  \"feeds\": {},\n  \"feeds\": {}\n}", "duplicate field `feeds` at line 3 column 3"},
        {"a duplicate feed", "{\"feeds\":{\"f\":{\"seen\":[]},\n\"f\":{\"seen\":[]}}}",
         "duplicate field `f` at line 2 column 1"},
        {"a NUL byte", std::string("{\"feeds\":{\"f\":{\"seen\":[\"a\0b\"]}}}", 32),
         "NUL byte in the text at line 1 column 26"},
        {"a wrong type", "{\"feeds\":{\"f\":{\"seen\":[],\"burst_strikes\":-1}}}",
         "invalid type: integer `-1` for `burst_strikes`, expected an integer from 0 to 4294967295 at line 1 "
         "column 42"},
        {"a string where a boolean goes", "{\"feeds\":{\"f\":{\"seen\":[],\"failure_alerted\":\"yes\"}}}",
         "invalid type: string for `failure_alerted`, expected a boolean at line 1 column 44"},
        {"a missing member", "{\"feeds\":{\"f\":{}}}", "missing field `seen` at line 1 column 16"},
        {"no feeds", "{\"watch\":{}}", "missing field `feeds` at line 1 column 12"},
        {"trailing characters", "{\"feeds\":{}} ,", "trailing characters at line 1 column 14"},
        {"a broken legacy file", "{\"seen\":[\"a\",1]}",
         "invalid type: integer `1` in a sequence of strings, expected a string at line 1 column 14"},
        {"columns count characters", "{\"feeds\":{\"caf\u00e9\":{\"seen\":[]}}, \"feeds\":{}}",
         "duplicate field `feeds` at line 1 column 32"},
    };
    for (const auto& c : cases) {
        write_file(path, c.text);
        auto state = load_state(path, "U");
        ASSERT_FALSE(state.has_value()) << c.name;
        EXPECT_EQ(state.error().message(), "could not parse state file " + path) << c.name;
        ASSERT_NE(state.error().cause(), nullptr) << c.name;
        EXPECT_EQ(state.error().cause()->message(), c.cause) << c.name;
        EXPECT_EQ(read_file(path), c.text) << c.name << ": a file that does not parse is left alone";
    }
}

TEST(LoadState, MigratesALegacyFileUnderTheGivenFeed) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    // The duplicate "k2" in the legacy file collapses, which leaves three migrated keys.
    write_file(path, R"({"seen":["https://e.example/a/","k2","k3","k2"]})");
    for (const std::string key : {"https://example.com/feed.xml", ""}) {
        LogCapture logs;
        auto state = load_state(path, key);
        ASSERT_OK(state);
        State want;
        // Migrated keys are taken over unrepaired; the repair runs at the
        // next start-up, after a save in the current layout.
        want.feeds[key].seen = {"https://e.example/a/", "k2", "k3"};
        EXPECT_EQ(*state, want);
        auto infos = logs.with_message("migrated legacy flat state into per-feed format");
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(*infos[0].field("migrated"), "3");
        EXPECT_EQ(*infos[0].field("feed"), key);
        EXPECT_EQ(logs.count("repaired state keys written in an older format"), 0u);
    }
}

TEST(LoadState, AFileWithFeedsAndATopLevelSeenIsACurrentState) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    // Because a feeds member is present, the file is in the current layout; its top-level seen is
    // unknown and is dropped on the next save.
    write_file(path, R"({"seen":["old"],"feeds":{"f":{"seen":["k"]}}})");
    LogCapture logs;
    auto state = load_state(path, "U");
    ASSERT_OK(state);
    State want;
    want.feeds["f"].seen = {"k"};
    EXPECT_EQ(*state, want);
    EXPECT_EQ(logs.count("migrated legacy flat state into per-feed format"), 0u);
    ASSERT_OK(save_state(*state, path));
    EXPECT_EQ(read_file(path).find("old"), std::string::npos);
}

TEST(LoadState, RepairsOldFormKeysOfACurrentFile) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    // One full-address key meets its path form, which gives one merge; fail_streak is kept.
    write_file(path, R"({"feeds":{"f":{"seen":["/a/b","https://example.com/a/b/"],"fail_streak":2}}})");
    LogCapture logs;
    auto state = load_state(path, "U");
    ASSERT_OK(state);
    EXPECT_EQ(state->feeds["f"].seen, (KeySet{"/a/b"}));
    EXPECT_EQ(state->feeds["f"].fail_streak, 2u);
    auto warns = logs.with_message("repaired state keys written in an older format");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(*warns[0].field("merged"), "1");
}

TEST(LoadState, UnknownKeysAreDroppedAndNullsWrittenOnTheNextSave) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    // The text has unknown version and note members and a duplicate seen entry; after one load and
    // one save the file must equal the example exactly.
    write_file(path, R"({"version":3,"feeds":{"news-group":{"seen":["/posts/2","/posts/1","/posts/2"],)"
                     R"("note":{"x":[1]}}},"watch":{}})");
    auto state = load_state(path, "U");
    ASSERT_OK(state);
    ASSERT_OK(save_state(*state, path));
    EXPECT_EQ(read_file(path), read_file(kExample));
}

// ---- save_state ----

TEST(StreamStateFile, ReadsAFileOfManyPiecesAsTheWholeTextIsRead) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    // Several read pieces, with two- and four-byte characters at every
    // offset, so some of them are cut by the end of a piece.
    State s = rich_state();
    for (int i = 0; i < 30000; ++i)
        s.feeds["caf\u00e9 " + std::to_string(i % 7)].seen.insert(std::string(static_cast<size_t>(i % 5), 'x') +
                                                                 "\U0001F600/" + std::to_string(i));
    ASSERT_OK(save_state(s, path));
    // A file of more than two chunks makes the streaming reader cross at least two piece
    // boundaries.
    ASSERT_GT(read_file(path).size(), 2 * kFileChunkBytes);
    // stream_state_file returns a State only when it can read the file by itself; an empty result
    // leaves the file to the whole-text path.
    const std::optional<State> streamed = stream_state_file(path);
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(*streamed, s);
}

TEST(StreamStateFile, LeavesEveryOtherFileToTheWholeText) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    struct Case {
        const char* name;
        std::string text;
    };
    // The streaming reader must decline each of these: any syntax or encoding problem, a legacy
    // layout, or a NUL byte, even one inside an unknown member.
    const Case cases[] = {
        {"empty", ""},
        {"a syntax error", R"({"feeds":{)"},
        {"a legacy file", R"({"seen":["a"]})"},
        {"text behind a NUL byte", std::string(R"({"feeds":{}})") + '\0' + "junk"},
        {"a NUL byte in a string", std::string(R"({"feeds":{"a)") + '\0' + R"(":{"seen":[]}}})"},
        {"Latin-1 in a feed key", "{\"feeds\":{\"caf\xe9\":{\"seen\":[]}}}"},
        {"Latin-1 in an unknown member's value", "{\"feeds\":{},\"note\":\"caf\xe9\"}"},
        {"Latin-1 in an unknown member's key", "{\"feeds\":{},\"caf\xe9\":1}"},
        {"Latin-1 deep in an unknown member", "{\"feeds\":{},\"x\":[{\"caf\xe9\":[\"\xff\"]}]}"},
        {"a truncated sequence at the end", "{\"feeds\":{}}\xe2\x82"},
        {"a lone surrogate escape", R"({"feeds":{"\udc00":{"seen":[]}}})"},
    };
    for (const Case& c : cases) {
        write_file(path, c.text);
        EXPECT_FALSE(stream_state_file(path).has_value()) << c.name;
    }
    EXPECT_FALSE(stream_state_file(dir.file("missing.json")).has_value());
    EXPECT_FALSE(stream_state_file(dir.path()).has_value());
    // Unknown members of plain text are read past, as by the whole text.
    const std::string text = R"({"feeds":{"a":{"seen":["k"],"later":{"x":[1,"caf)"
                             "\xc3\xa9"
                             R"("]}}},"note":null})";
    write_file(path, text);
    const std::optional<State> streamed = stream_state_file(path);
    ASSERT_TRUE(streamed.has_value());
    // Where both readers accept a text they must agree; the valid non-ASCII bytes inside an
    // unknown member are skipped over.
    EXPECT_EQ(streamed, parse_state_json(text));
}

TEST(TempStatePath, ReplacesTheExtensionOfTheFinalName) {
    struct Case {
        std::string path;
        std::string want;
    };
    // The final name's extension becomes .json.tmp, and only the last extension counts, so
    // "data.old.json" keeps .old. A leading dot alone is not an extension. Paths with no final
    // file name (empty, root, "..", "." or a trailing slash) come back unchanged.
    const Case cases[] = {
        {"state.json", "state.json.tmp"},
        {"state", "state.json.tmp"},
        {"data.old.json", "data.old.json.tmp"},
        {".state", ".state.json.tmp"},
        {"state.txt", "state.json.tmp"},
        {"/var/lib/t/state.json", "/var/lib/t/state.json.tmp"},
        {"/var/lib.d/state", "/var/lib.d/state.json.tmp"},
        {"dir/.hidden.json", "dir/.hidden.json.tmp"},
        {"state.", "state.json.tmp"},
        {"", ""},
        {"/", "/"},
        {"..", ".."},
        {"a/..", "a/.."},
        {"a/.", "a/."},
        {"dir/", "dir/"},
    };
    for (const auto& c : cases) EXPECT_EQ(temp_state_path(c.path), c.want) << "path '" << c.path << "'";
}

TEST(SaveState, WritesTheFileAtomicallyWithNoTemporaryLeft) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    const State s = rich_state();
    ASSERT_OK(save_state(s, path));
    EXPECT_EQ(read_file(path), write_state_json(s));
    // The temporary file is renamed into place, so none is left after a successful save.
    EXPECT_FALSE(std::filesystem::exists(dir.file("state.json.tmp")));
    auto loaded = load_state(path, "U");
    ASSERT_OK(loaded);
    EXPECT_EQ(*loaded, s);
}

TEST(SaveState, AStateLargerThanOneWriteChunkIsSavedWhole) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    State s;
    // 40000 keys make the text larger than 1 MiB, which is more than one write chunk.
    for (int i = 0; i < 40000; ++i) s.feeds["f" + std::to_string(i % 3)].seen.insert("https://e.example/p/" + std::to_string(i));
    ASSERT_OK(save_state(s, path));
    const std::string text = read_file(path);
    EXPECT_GT(text.size(), 1u << 20);
    EXPECT_EQ(text, write_state_json(s));
}

// The mask keeps the setuid, setgid and sticky bits along with the permissions, so any special bit
// set by a save would fail the comparison.
mode_t permission_bits(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(SaveState, ANewFileIsForItsOwnerOnlyAndAReplacedFileKeepsItsMode) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    // The umask neither widens a new file nor narrows a kept mode.
    for (mode_t umask : {mode_t{0}, mode_t{077}}) {
        // The file is removed first so that each save creates it anew under the umask being
        // tested.
        std::filesystem::remove(path);
        mode_t old = ::umask(umask);
        auto created = save_state(State{}, path);
        ::umask(old);
        ASSERT_OK(created);
        EXPECT_EQ(permission_bits(path), 0600u) << "umask " << umask;
    }
    // Once the file exists, the mode chosen for it survives a save under umask 077, even 0400,
    // which lets only the owner read.
    for (mode_t chosen : {mode_t{0640}, mode_t{0604}, mode_t{0400}}) {
        ASSERT_EQ(::chmod(path.c_str(), chosen), 0);
        mode_t old = ::umask(077);
        auto saved = save_state(rich_state(), path);
        ::umask(old);
        ASSERT_OK(saved);
        EXPECT_EQ(permission_bits(path), chosen);
        EXPECT_EQ(read_file(path), write_state_json(rich_state()));
    }
}

TEST(SaveState, NeverWritesThroughWhatStandsAtTheTemporaryPath) {
    struct Case {
        const char* name;
        std::function<void(const std::string& temp, const std::string& victim)> plant;
    };
    // Each case puts something at the temporary path before the save, and the save must replace it
    // without opening through it.
    const Case cases[] = {
        {"symbolic link", [](const std::string& temp, const std::string& victim) {
             ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
         }},
        {"hard link", [](const std::string& temp, const std::string& victim) {
             ASSERT_EQ(::link(victim.c_str(), temp.c_str()), 0);
         }},
        // Opening a FIFO for writing waits for a reader that never comes.
        {"FIFO", [](const std::string& temp, const std::string&) { ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); }},
        {"dangling symbolic link", [](const std::string& temp, const std::string& victim) {
             ASSERT_EQ(::symlink((victim + ".absent").c_str(), temp.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.file("state.json");
        const std::string temp = dir.file("state.json.tmp");
        const std::string victim = dir.file("victim");
        write_file(victim, "precious");
        c.plant(temp, victim);
        // A save that blocks ends the test program instead of hanging it.
        ::alarm(20);
        auto saved = save_state(rich_state(), path);
        ::alarm(0);
        ASSERT_OK(saved);
        EXPECT_EQ(read_file(victim), "precious") << c.name;
        EXPECT_FALSE(std::filesystem::exists(victim + ".absent")) << c.name;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        // A link count of one shows that the hard-linked victim was not renamed into place.
        EXPECT_EQ(st.st_nlink, 1u) << c.name;
        EXPECT_EQ(read_file(path), write_state_json(rich_state())) << c.name;
        // symlink_status looks at a link itself, so this also shows that a dangling link at the
        // temporary path is gone.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp))) << c.name;
    }
}

TEST(SaveState, AFullFileSystemFailsNamingTheReasonAndLeavesNoPartialFile) {
    TempDir dir;
    // A 64 KiB tmpfs really fills up. Where no tmpfs can be mounted, the test is skipped.
    PrivateTmpfs fs(dir.path().string(), 64 * 1024);
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string path = dir.file("state.json");
    ASSERT_OK(save_state(State{}, path));
    State big;
    // 20000 keys outgrow the 64 KiB file system.
    for (int i = 0; i < 20000; ++i) big.feeds["f"].seen.insert("/entries/" + std::to_string(i));
    auto saved = save_state(big, path);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "writing temp state file " + dir.file("state.json.tmp"));
    EXPECT_NE(saved.error().chain().find("No space left on device"), std::string::npos) << saved.error().chain();
    EXPECT_FALSE(std::filesystem::exists(dir.file("state.json.tmp")));
    // The earlier empty state stays in place, and no partial temporary file is left.
    EXPECT_EQ(read_file(path), write_state_json(State{}));
    // The space is free again: a small save goes through.
    ASSERT_OK(save_state(rich_state(), path));
}

TEST(CheckStateWritable, CreatesAndRemovesOnlyTheTemporaryFile) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    write_file(path, "previous");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // The check writes and removes the temporary file without touching the state file's bytes or
    // mode, so only the state file remains in the directory.
    ASSERT_OK(check_state_writable(path));
    EXPECT_EQ(read_file(path), "previous");
    EXPECT_EQ(permission_bits(path), 0644u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // A missing state file stays missing.
    ASSERT_OK(check_state_writable(dir.file("other.json")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("other.json")));
}

// A save renames a new file over the path: it would replace a link by a
// plain file and leave the link's target stale.
TEST(CheckStateWritable, ASymbolicLinkIsRefusedWhateverItPointsTo) {
    TempDir dir;
    write_file(dir.file("real.json"), "{\"feeds\":{}}");
    struct Case {
        const char* name;
        std::string target;
    } cases[] = {
        {"to a state file", dir.file("real.json")},
        {"relative", "real.json"},
        {"dangling", dir.file("missing.json")},
    };
    for (const auto& c : cases) {
        const std::string link = dir.file("state.json");
        std::filesystem::remove(link);
        std::filesystem::create_symlink(c.target, link);
        // The refusal names the link target as stored, relative or not, and leaves the link as it
        // was.
        auto checked = check_state_writable(link);
        ASSERT_FALSE(checked.has_value()) << c.name;
        EXPECT_EQ(checked.error().message(),
                  "state file " + link + " is a symbolic link (to " + c.target + "); set STATE_FILE to the file itself")
            << c.name;
        EXPECT_EQ(std::filesystem::read_symlink(link), c.target) << c.name;
    }
    EXPECT_EQ(read_file(dir.file("real.json")), "{\"feeds\":{}}");
    EXPECT_FALSE(std::filesystem::exists(dir.file("state.json.tmp")));
}

TEST(CheckStateWritable, AReadOnlyDirectoryNamesTheStateFileAndTheReason) {
    TempDir dir;
    PrivateTmpfs fs(dir.path().string(), 64 * 1024);
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string path = dir.file("state.json");
    ASSERT_OK(save_state(rich_state(), path));
    // After the first save the file system is made read-only, so creating the temporary file fails
    // with EROFS.
    ASSERT_TRUE(fs.make_read_only());
    auto checked = check_state_writable(path);
    ASSERT_FALSE(checked.has_value());
    // The check wraps the save's error with the state file's path. The save reports the same chain
    // without that prefix.
    EXPECT_EQ(checked.error().chain(), "state file " + path + " cannot be saved: writing temp state file " +
                                           dir.file("state.json.tmp") + ": " + os_error(EROFS).message());
    EXPECT_EQ(read_file(path), write_state_json(rich_state()));
    // The save itself names the reason the same way.
    auto saved = save_state(State{}, path);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().chain(), "writing temp state file " + dir.file("state.json.tmp") + ": " +
                                         os_error(EROFS).message());
}

TEST(SaveState, OverwritesALeftoverTemporaryFileAndMovesItIntoPlace) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    write_file(path, "old");
    // The saved file must hold only the new text, so the 100000-byte leftover cannot leave a tail
    // behind.
    write_file(dir.file("state.json.tmp"), std::string(100000, 'x'));
    ASSERT_OK(save_state(State{}, path));
    EXPECT_EQ(read_file(path), write_state_json(State{}));
    EXPECT_FALSE(std::filesystem::exists(dir.file("state.json.tmp")));
}

TEST(SaveState, AnUncreatableTemporaryFileFailsAndLeavesTheOldFile) {
    TempDir dir;
    // Root can write anywhere, so the failures are made by the file system's
    // shape rather than by permissions.
    const std::string path = dir.file("state.json");
    write_file(path, "previous");
    std::filesystem::create_directory(dir.file("state.json.tmp"));
    const std::string blocker = dir.file("plain-file");
    write_file(blocker, "");
    struct Case {
        const char* name;
        std::string path;
        std::string temp;
    };
    // Each case fails when the temporary file is created: a directory stands in its place, the
    // parent is a regular file or missing, the path is empty, or the path ends in "..", which
    // temp_state_path leaves unchanged.
    const Case cases[] = {
        {"temporary path is a directory", path, dir.file("state.json.tmp")},
        {"directory is a regular file", blocker + "/state.json", blocker + "/state.json.tmp"},
        {"directory is missing", dir.file("missing/state.json"), dir.file("missing/state.json.tmp")},
        {"empty path", "", ""},
        {"a path ending in ..", dir.file(".."), dir.file("..")},
    };
    for (const auto& c : cases) {
        auto saved = save_state(rich_state(), c.path);
        ASSERT_FALSE(saved.has_value()) << c.name;
        EXPECT_EQ(saved.error().message(), "writing temp state file " + c.temp) << c.name;
        EXPECT_NE(saved.error().cause(), nullptr) << c.name;
    }
    // None of these failures touches the existing state file.
    EXPECT_EQ(read_file(path), "previous");
}

TEST(SaveState, AFailedRenameNamesTheStateFile) {
    TempDir dir;
    // rename(2) cannot put a file over a non-empty directory.
    const std::string path = dir.file("state.json");
    // With a non-empty directory at the state path, the temporary file can be written but the
    // rename fails.
    std::filesystem::create_directories(dir.file("state.json/inside"));
    auto saved = save_state(State{}, path);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "renaming temp state file into " + path);
    // The reason is the rename's own, not one left by the clean-up after it.
    ASSERT_NE(saved.error().cause(), nullptr);
    EXPECT_EQ(saved.error().cause()->message(), os_error(EISDIR).message());
    EXPECT_TRUE(std::filesystem::is_directory(path));
    // The temporary file is removed after the failed rename.
    EXPECT_FALSE(std::filesystem::exists(dir.file("state.json.tmp")));
}

TEST(SaveState, ARelativePathIsSavedBesideTheWorkingDirectory) {
    TempDir dir;
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto saved = save_state(State{}, "state");
    // The working directory is restored before any assertion can return early.
    std::filesystem::current_path(old);
    ASSERT_OK(saved);
    // "state" has no extension, so the temporary file was state.json.tmp in the working directory,
    // while the result is named state.
    EXPECT_EQ(read_file(dir.file("state")), write_state_json(State{}));
}

}  // namespace
}  // namespace tarnwick
