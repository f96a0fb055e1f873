// The positioned JSON tree: offsets, kinds, duplicate detection, positions.
#include "config/json_reader.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tarnwick::json {
namespace {

TEST(JsonTree, EveryValueAndKeyKnowsWhereItStarts) {
    std::string_view doc = "{\"a\": [1, -2.5e3, \"x\\ny\"],\n \"b\": {\"c\": null, \"d\": true}}";
    auto parsed = parse(doc);
    ASSERT_OK(parsed);
    const Value& root = *parsed;
    ASSERT_EQ(root.kind, Kind::Object);
    ASSERT_EQ(root.members.size(), 2u);
    EXPECT_EQ(root.offset, 0u);

    const Member& a = root.members[0];
    EXPECT_EQ(a.key, "a");
    EXPECT_EQ(doc.substr(a.key_offset, 3), "\"a\"");
    ASSERT_EQ(a.value.kind, Kind::Array);
    EXPECT_EQ(doc[a.value.offset], '[');
    ASSERT_EQ(a.value.items.size(), 3u);
    EXPECT_EQ(a.value.items[0].kind, Kind::Integer);
    EXPECT_EQ(a.value.items[0].text, "1");
    EXPECT_EQ(doc.substr(a.value.items[0].offset, 1), "1");
    EXPECT_EQ(a.value.items[1].kind, Kind::Float);
    EXPECT_EQ(a.value.items[1].text, "-2.5e3");
    EXPECT_EQ(doc.substr(a.value.items[1].offset, 6), "-2.5e3");
    EXPECT_EQ(a.value.items[2].kind, Kind::String);
    EXPECT_EQ(a.value.items[2].text, "x\ny");
    EXPECT_EQ(doc.substr(a.value.items[2].offset, 4), "\"x\\n");

    const Value* b = root.find("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(doc[b->offset], '{');
    const Value* c = b->find("c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, Kind::Null);
    EXPECT_EQ(doc.substr(c->offset, 4), "null");
    const Value* d = b->find("d");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->boolean);
    EXPECT_EQ(doc.substr(d->offset, 4), "true");
    EXPECT_EQ(b->find("zzz"), nullptr);
}

TEST(JsonTree, DuplicateKeysAreKeptAndTheFirstRepetitionIsFound) {
    auto parsed = parse(R"({"b": 1, "a": 2, "c": 3, "a": 4, "b": 5, "a": 6})");
    ASSERT_OK(parsed);
    const Member* dup = find_duplicate_key(*parsed);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->key, "a");
    EXPECT_EQ(dup->value.text, "4");

    auto unique = parse(R"({"b": 1, "a": 2, "c": {"a": 1}})");
    ASSERT_OK(unique);
    EXPECT_EQ(find_duplicate_key(*unique), nullptr);
}

TEST(JsonTree, EscapedKeysCompareByTheirDecodedText) {
    auto parsed = parse(R"({"url": 1, "\u0075rl": 2})");
    ASSERT_OK(parsed);
    const Member* dup = find_duplicate_key(*parsed);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->value.text, "2");
}

TEST(JsonPosition, ColumnsCountCharactersAndLinesCountLineFeeds) {
    std::string_view text = "ab\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x\r\nz";
    struct Case {
        size_t offset;
        size_t line, column;
    } cases[] = {{0, 1, 1}, {2, 1, 3}, {3, 2, 1}, {5, 2, 2}, {8, 2, 3}, {12, 2, 4}, {15, 3, 1}, {16, 3, 2}};
    for (const Case& c : cases) {
        Position p = position_of(text, c.offset);
        EXPECT_EQ(p.line, c.line) << "offset " << c.offset;
        EXPECT_EQ(p.column, c.column) << "offset " << c.offset;
    }
}

TEST(JsonDescribe, NamesValuesLikeTheMessagesDo) {
    struct Case {
        const char* name;
        const char* doc;
        const char* want;
    } cases[] = {
        {"null", "null", "null"},
        {"true", "true", "boolean `true`"},
        {"false", "false", "boolean `false`"},
        {"integer", "-12", "integer `-12`"},
        {"float as written", "1E+2", "floating point `1E+2`"},
        {"string escaped", R"("a\"b\u0001")", R"(string "a\"b\u0001")"},
        {"array", "[1]", "sequence"},
        {"object", "{}", "map"},
        {"url without its query", R"("https://chat.example/v1/spaces/A/messages?key=K&token=T")",
         "string \"https://chat.example/v1/spaces/A/messages\xE2\x80\xA6\""},
        {"url with a password", R"("http://user:hunter2@feeds.example/rss")",
         "string \"http://***@feeds.example/rss\""},
        {"url with a password and a query", R"("http://user:hunter2@feeds.example/rss?token=s3cret")",
         "string \"http://***@feeds.example/rss\xE2\x80\xA6\""},
    };
    for (const Case& c : cases) {
        auto v = parse(c.doc);
        ASSERT_OK(v);
        EXPECT_EQ(describe(*v), c.want) << c.name;
    }
    std::string long_text = "\"" + std::string(200, 'x') + "\"";
    auto v = parse(long_text);
    ASSERT_OK(v);
    EXPECT_EQ(describe(*v), "string \"" + std::string(80, 'x') + "\xE2\x80\xA6\"");
}

TEST(JsonMapper, UnsignedAndSignedReadsTakeOnlyIntegersInRange) {
    struct Case {
        const char* doc;
        bool u64_ok;
        uint64_t u64_value;
        bool i64_ok;
        int64_t i64_value;
    } cases[] = {
        {"0", true, 0, true, 0},
        {"-0", true, 0, true, 0},
        {"18446744073709551615", true, UINT64_MAX, false, 0},
        {"18446744073709551616", false, 0, false, 0},
        {"9223372036854775807", true, INT64_MAX, true, INT64_MAX},
        {"-9223372036854775808", false, 0, true, INT64_MIN},
        {"-9223372036854775809", false, 0, false, 0},
        {"-1", false, 0, true, -1},
        {"1.0", false, 0, false, 0},
        {"1e2", false, 0, false, 0},
        {"\"5\"", false, 0, false, 0},
    };
    for (const Case& c : cases) {
        auto v = parse(c.doc);
        ASSERT_OK(v);
        Mapper m(c.doc);
        auto u = m.u64(*v);
        EXPECT_EQ(u.has_value(), c.u64_ok) << c.doc;
        if (u && c.u64_ok) {
            EXPECT_EQ(*u, c.u64_value) << c.doc;
        }
        auto i = m.i64(*v);
        EXPECT_EQ(i.has_value(), c.i64_ok) << c.doc;
        if (i && c.i64_ok) {
            EXPECT_EQ(*i, c.i64_value) << c.doc;
        }
    }
}

TEST(JsonParse, NulBytesAndHugeNumbersGiveErrorsNotTruncation) {
    std::string after_value("{}\0{}", 5);
    auto a = parse(after_value);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message(), "trailing characters at line 1 column 3");

    std::string in_string("[\"a\0b\"]", 7);
    auto b = parse(in_string);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4");

    // A UTF-8 lead byte at the very end announces bytes that are not there.
    auto t = parse("[\"\xF1");
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), "invalid unicode code point at line 1 column 3");

    // Beyond 64 bits an integer is kept as written (typed reads reject it);
    // beyond double range it is a syntax error.
    auto c = parse("[" + std::string(25, '9') + "]");
    ASSERT_OK(c);
    EXPECT_EQ(c->items[0].kind, Kind::Integer);
    EXPECT_EQ(c->items[0].text, std::string(25, '9'));
    auto d = parse("[" + std::string(400, '9') + "]");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), "number out of range at line 1 column 2");
}

}  // namespace
}  // namespace tarnwick::json
