// The feeds file: every key, default, null rule and error form, the
// watchlist, and the unknown keys it reports.
#include "config/feeds_file.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <functional>

#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

Feed feed_with_url(std::string url) {
    Feed f;
    f.url = std::move(url);
    return f;
}

DigestSection section_named(std::string name) {
    DigestSection s;
    s.name = std::move(name);
    return s;
}

std::string data_file(const char* name) { return std::string(TARNWICK_TEST_DATA) + "/feeds_file/" + name; }

// A document with one feed whose members are given as JSON text.
std::string one_feed(std::string_view members) {
    return std::string(R"({"feeds": [{"url": "u")") + (members.empty() ? "" : ", ") + std::string(members) + "}]}";
}

TEST(ParseFeedsFile, ReadsEveryFieldOfEveryRecord) {
    auto file = parse_feeds_file(read_file(data_file("all_fields.json")));
    ASSERT_OK(file);
    ASSERT_EQ(file->feeds.size(), 2u);
    const Feed& f = file->feeds[0];
    EXPECT_EQ(f.url, "https://example.org/feed.xml");
    EXPECT_EQ(f.label, " Example  News ");  // kept exactly, blanks included
    EXPECT_EQ(f.webhook, "https://chat.example/hook?key=k");
    EXPECT_EQ(f.dedup, DedupMode::GuidDate);
    EXPECT_EQ(f.include_categories, (std::vector<std::string>{"Release", "Security"}));
    EXPECT_EQ(f.exclude_categories, (std::vector<std::string>{"Sponsored"}));
    EXPECT_EQ(f.max_age_days, 14);
    EXPECT_EQ(f.include_titles, (std::vector<std::string>{"2.0"}));
    EXPECT_EQ(f.exclude_titles, (std::vector<std::string>{"beta", "rc"}));
    EXPECT_EQ(f.include_text, (std::vector<std::string>{"kernel"}));
    EXPECT_EQ(f.exclude_text, (std::vector<std::string>{"ad\xC3\xA9"}));  // escape decoded
    EXPECT_EQ(f.body_chars, 280u);
    EXPECT_FALSE(f.enabled);
    EXPECT_EQ(f.max_burst, 12u);
    EXPECT_EQ(f.note, "asked for by the ops team");
    EXPECT_EQ(f.dedup_group, "example");
    ASSERT_TRUE(f.page_watch.has_value());
    EXPECT_EQ(f.page_watch->headings, (std::vector<std::string>{"h1"}));
    EXPECT_EQ(f.page_watch->link_prefix, "/news/");
    EXPECT_EQ(f.page_watch->link_exclude, (std::vector<std::string>{"/news/archive"}));
    EXPECT_TRUE(f.expand_headlines);
    ASSERT_EQ(f.digest_sections.size(), 2u);
    EXPECT_EQ(f.digest_sections[0],
              (DigestSection{"Highlights", "<strong>", ":", std::vector<std::string>{"Sponsor"}}));
    EXPECT_EQ(f.digest_sections[1], (DigestSection{"Links", std::nullopt, std::nullopt, {}}));
    EXPECT_EQ(f.digest_max_chars, 2000u);
    EXPECT_EQ(f.digest_item_chars, 150u);
    EXPECT_EQ(f.thread, "release-notes");
    EXPECT_EQ(file->feeds[1].url, "https://example.org/second.xml");

    ASSERT_EQ(file->watchlist.size(), 2u);
    EXPECT_EQ(file->watchlist[0],
              (Watch{"Site", "https://site.example/", "no feed yet",
                     std::vector<std::string>{"https://site.example/rss", "https://site.example/atom"}}));
    EXPECT_EQ(file->watchlist[1], (Watch{"Other", "https://other.example/", std::nullopt, {}}));
    EXPECT_EQ(file->watch_interval_hours, 6u);
}

TEST(ParseFeedsFile, AFeedWithOnlyAUrlGetsEveryDefault) {
    auto file = parse_feeds_file(R"({"feeds": [{"url": "https://a.example/rss"}]})");
    ASSERT_OK(file);
    ASSERT_EQ(file->feeds.size(), 1u);
    const Feed& f = file->feeds[0];
    EXPECT_EQ(f.url, "https://a.example/rss");
    EXPECT_FALSE(f.label.has_value());
    EXPECT_FALSE(f.webhook.has_value());
    EXPECT_EQ(f.dedup, DedupMode::Guid);
    EXPECT_TRUE(f.include_categories.empty());
    EXPECT_TRUE(f.exclude_categories.empty());
    EXPECT_FALSE(f.max_age_days.has_value());
    EXPECT_TRUE(f.include_titles.empty());
    EXPECT_TRUE(f.exclude_titles.empty());
    EXPECT_TRUE(f.include_text.empty());
    EXPECT_TRUE(f.exclude_text.empty());
    EXPECT_FALSE(f.body_chars.has_value());
    EXPECT_TRUE(f.enabled);
    EXPECT_FALSE(f.max_burst.has_value());
    EXPECT_FALSE(f.note.has_value());
    EXPECT_FALSE(f.dedup_group.has_value());
    EXPECT_FALSE(f.page_watch.has_value());
    EXPECT_FALSE(f.expand_headlines);
    EXPECT_TRUE(f.digest_sections.empty());
    EXPECT_EQ(f.digest_max_chars, 3500u);
    EXPECT_EQ(f.digest_item_chars, 400u);
    EXPECT_FALSE(f.thread.has_value());
}

TEST(ParseFeedsFile, AnEmptyFeedListIsValidWithTheTopLevelDefaults) {
    auto file = parse_feeds_file("  {\"feeds\": []}\n");
    ASSERT_OK(file);
    EXPECT_TRUE(file->feeds.empty());
    EXPECT_TRUE(file->watchlist.empty());
    EXPECT_EQ(file->watch_interval_hours, 24u);
}

TEST(ParseFeedsFile, NullMeansMissingOnlyWhereAFieldAllowsIt) {
    auto file = parse_feeds_file(one_feed(R"("label": null, "webhook": null, "max_age_days": null,
        "body_chars": null, "max_burst": null, "note": null, "dedup_group": null, "page_watch": null)"));
    ASSERT_OK(file);
    EXPECT_EQ(file->feeds[0], feed_with_url("u"));

    auto nested = parse_feeds_file(one_feed(
        R"("page_watch": {"link_prefix": null}, "digest_sections": [{"name": "n", "require": null, "summary_after": null}])"));
    ASSERT_OK(nested);
    EXPECT_EQ(nested->feeds[0].page_watch, PageWatch{});
    EXPECT_EQ(nested->feeds[0].digest_sections[0], section_named("n"));

    auto watch = parse_feeds_file(R"({"feeds": [], "watchlist": [{"label": "l", "site": "s", "notes": null}]})");
    ASSERT_OK(watch);
    EXPECT_FALSE(watch->watchlist[0].notes.has_value());
}

TEST(ParseFeedsFile, AcceptsTheEdgesOfEachRule) {
    struct Case {
        const char* name;
        std::string doc;
        std::function<void(const FeedsFile&)> check;
    } cases[] = {
        {"negative max_age_days", one_feed(R"("max_age_days": -1)"),
         [](const FeedsFile& f) { EXPECT_EQ(f.feeds[0].max_age_days, -1); }},
        {"smallest max_age_days", one_feed(R"("max_age_days": -9223372036854775808)"),
         [](const FeedsFile& f) { EXPECT_EQ(f.feeds[0].max_age_days, INT64_MIN); }},
        {"largest unsigned", one_feed(R"("body_chars": 18446744073709551615)"),
         [](const FeedsFile& f) { EXPECT_EQ(f.feeds[0].body_chars, UINT64_MAX); }},
        {"zero budget", one_feed(R"("digest_max_chars": 0, "url2": 1)"),
         [](const FeedsFile& f) { EXPECT_EQ(f.feeds[0].digest_max_chars, 0u); }},
        {"empty webhook is present", one_feed(R"("webhook": "")"),
         [](const FeedsFile& f) { EXPECT_EQ(f.feeds[0].webhook, ""); }},
        {"empty page_watch", one_feed(R"("page_watch": {})"),
         [](const FeedsFile& f) {
             ASSERT_TRUE(f.feeds[0].page_watch.has_value());
             EXPECT_EQ(f.feeds[0].page_watch->headings, (std::vector<std::string>{"h2", "h3"}));
             EXPECT_FALSE(f.feeds[0].page_watch->link_prefix.has_value());
             EXPECT_TRUE(f.feeds[0].page_watch->link_exclude.empty());
         }},
        {"unknown keys at every level, any value",
         R"({"x": {"a": 1, "a": 2}, "feeds": [{"url": "u", "extra": [null, {}],
             "page_watch": {"more": true}, "digest_sections": [{"name": "n", "y": -1.5}]}],
             "watchlist": [{"label": "l", "site": "s", "z": "w"}], "w": null})",
         [](const FeedsFile& f) {
             EXPECT_EQ(f.feeds.size(), 1u);
             EXPECT_EQ(f.watchlist.size(), 1u);
         }},
        {"nesting of 128", R"({"feeds": [], "deep": )" + std::string(127, '[') + std::string(127, ']') + "}",
         [](const FeedsFile& f) { EXPECT_TRUE(f.feeds.empty()); }},
        {"texts kept byte for byte", one_feed(R"("label": "\ta \"b\" \u00e9\ud83d\ude00 ", "note": "")"),
         [](const FeedsFile& f) {
             EXPECT_EQ(f.feeds[0].label, "\ta \"b\" \xC3\xA9\xF0\x9F\x98\x80 ");
             EXPECT_EQ(f.feeds[0].note, "");
         }},
        {"keys match after escape decoding", R"({"feeds": [{"\u0075rl": "u"}]})",
         [](const FeedsFile& f) { EXPECT_EQ(f.feeds[0].url, "u"); }},
    };
    for (const Case& c : cases) {
        auto file = parse_feeds_file(c.doc);
        ASSERT_TRUE(file.has_value()) << c.name << ": " << file.error().chain();
        c.check(*file);
    }
}

// Every error names the fault and where it is, so a person can fix a
// hand-edited file from the message alone.
TEST(ParseFeedsFile, RejectsEachFaultWithItsMessageAndPosition) {
    struct Case {
        const char* name;
        std::string doc;
        const char* want;
    } cases[] = {
        {"empty document", "", "EOF while parsing a value at line 1 column 1"},
        {"empty object", "{}", "missing field `feeds` at line 1 column 1"},
        {"not an object", "[]", "invalid type: sequence, expected struct FeedsFile at line 1 column 1"},
        {"byte-order mark", "\xEF\xBB\xBF{\"feeds\": []}",
         "expected value, found a byte-order mark (U+FEFF) at line 1 column 1"},
        {"trailing characters", "{\"feeds\": []}\n}", "trailing characters at line 2 column 1"},
        {"second document", "{\"feeds\": []} {}", "trailing characters at line 1 column 15"},
        {"comment", "{\"feeds\": [] // none\n}", "expected `,` or `}` at line 1 column 14"},
        {"leading comment", "/* feeds */ {\"feeds\": []}", "expected value at line 1 column 1"},
        {"trailing comma in object", "{\"feeds\": [],\n}", "trailing comma at line 2 column 1"},
        {"trailing comma in list", one_feed(R"("include_titles": ["a",])"), "trailing comma at line 1 column 48"},
        {"missing comma", "{\"feeds\": []\n \"watchlist\": []}", "expected `,` or `}` at line 2 column 2"},
        {"missing colon", "{\"feeds\" []}", "expected `:` at line 1 column 10"},
        {"unquoted key", "{feeds: []}", "key must be a string at line 1 column 2"},
        {"single quotes", "{\"feeds\": ['x']}", "expected value at line 1 column 12"},
        {"truncated object", "{\"feeds\": []", "EOF while parsing an object at line 1 column 13"},
        {"truncated list", "{\"feeds\": [{\"url\": \"u\"}", "EOF while parsing a list at line 1 column 24"},
        {"truncated string", "{\"feeds\": [{\"url\": \"u", "EOF while parsing a string at line 1 column 22"},
        {"truncated value", "{\"feeds\":", "EOF while parsing a value at line 1 column 10"},
        {"raw line feed in string", "{\"feeds\": [{\"url\": \"a\nb\"}]}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
        {"bad escape", one_feed(R"("note": "a\qb")"), "invalid escape at line 1 column 35"},
        {"invalid UTF-8", one_feed("\"note\": \"\xFF\""), "invalid unicode code point at line 1 column 34"},
        {"nesting of 129", R"({"feeds": [], "deep": )" + std::string(128, '[') + std::string(128, ']') + "}",
         "recursion limit exceeded at line 1 column 150"},
        {"duplicate field", one_feed(R"("label": "a", "label": "b")"), "duplicate field `label` at line 1 column 39"},
        {"duplicate top-level field", "{\"feeds\": [],\n \"feeds\": []}", "duplicate field `feeds` at line 2 column 2"},
        {"missing url", "{\"feeds\": [\n  {\"label\": \"x\"}]}", "missing field `url` at line 2 column 3"},
        {"missing watch site", R"({"feeds": [], "watchlist": [{"label": "l"}]})",
         "missing field `site` at line 1 column 29"},
        {"missing watch label first", R"({"feeds": [], "watchlist": [{}]})",
         "missing field `label` at line 1 column 29"},
        {"missing section name", one_feed(R"("digest_sections": [{"exclude": []}])"),
         "missing field `name` at line 1 column 45"},
        {"dedup in capitals", one_feed(R"("dedup": "GUID")"),
         "unknown variant `GUID`, expected `guid` or `guid+date` at line 1 column 34"},
        {"dedup not a string", one_feed(R"("dedup": 1)"),
         "invalid type: integer `1`, expected `guid` or `guid+date` at line 1 column 34"},
        {"thread not a string", one_feed(R"("thread": true)"),
         "invalid type: boolean `true`, expected a string at line 1 column 35"},
        {"enabled null", one_feed(R"("enabled": null)"), "invalid type: null, expected a boolean at line 1 column 36"},
        {"enabled as text", one_feed(R"("enabled": "true")"),
         "invalid type: string \"true\", expected a boolean at line 1 column 36"},
        {"a quoted URL shows no password", one_feed(R"("enabled": "http://u:hunter2@h/f")"),
         "invalid type: string \"http://***@h/f\", expected a boolean at line 1 column 36"},
        {"nor does an unknown variant", one_feed(R"("dedup": "http://u:hunter2@h/f")"),
         "unknown variant `http://***@h/f`, expected `guid` or `guid+date` at line 1 column 34"},
        {"negative body_chars", one_feed(R"("body_chars": -1)"),
         "invalid value: integer `-1`, expected u64 at line 1 column 39"},
        {"fractional digest_item_chars", one_feed(R"("digest_item_chars": 1.5)"),
         "invalid type: floating point `1.5`, expected u64 at line 1 column 46"},
        {"exponent form", one_feed(R"("max_burst": 1e2)"),
         "invalid type: floating point `1e2`, expected u64 at line 1 column 38"},
        {"unsigned overflow", one_feed(R"("digest_max_chars": 18446744073709551616)"),
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 45"},
        {"signed overflow", one_feed(R"("max_age_days": 9223372036854775808)"),
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41"},
        {"fractional max_age_days", one_feed(R"("max_age_days": 0.5)"),
         "invalid type: floating point `0.5`, expected i64 at line 1 column 41"},
        {"url not a string", R"({"feeds": [{"url": 5}]})",
         "invalid type: integer `5`, expected a string at line 1 column 20"},
        {"url null", R"({"feeds": [{"url": null}]})", "invalid type: null, expected a string at line 1 column 20"},
        {"list field as text", one_feed(R"("exclude_text": "spam")"),
         "invalid type: string \"spam\", expected a sequence at line 1 column 41"},
        {"list field null", one_feed(R"("include_categories": null)"),
         "invalid type: null, expected a sequence at line 1 column 47"},
        {"list element not a string", one_feed(R"("include_titles": ["a", 2])"),
         "invalid type: integer `2`, expected a string at line 1 column 49"},
        {"feed not an object", R"({"feeds": ["https://a.example/rss"]})",
         "invalid type: string \"https://a.example/rss\", expected struct Feed at line 1 column 12"},
        {"feeds not a list", R"({"feeds": {}})", "invalid type: map, expected a sequence at line 1 column 11"},
        {"feeds null", R"({"feeds": null})", "invalid type: null, expected a sequence at line 1 column 11"},
        {"page_watch as a list", one_feed(R"("page_watch": ["h2"])"),
         "invalid type: sequence, expected struct PageWatch at line 1 column 39"},
        {"section not an object", one_feed(R"("digest_sections": ["x"])"),
         "invalid type: string \"x\", expected struct DigestSection at line 1 column 45"},
        {"watch interval negative", R"({"feeds": [], "watch_interval_hours": -24})",
         "invalid value: integer `-24`, expected u64 at line 1 column 39"},
        {"bad watchlist entry", R"({"feeds": [], "watchlist": [{"label": "l", "site": true}]})",
         "invalid type: boolean `true`, expected a string at line 1 column 52"},
        {"columns count characters", "{\"feeds\": [{\"url\": \"\xC3\xA9\xE2\x82\xAC\", \"enabled\": 1}]}",
         "invalid type: integer `1`, expected a boolean at line 1 column 37"},
        {"webhook key stays out of messages",
         one_feed(R"("enabled": "https://chat.googleapis.com/v1/spaces/AAA/messages?key=SECRET&token=TOKEN")"),
         "invalid type: string \"https://chat.googleapis.com/v1/spaces/AAA/messages\xE2\x80\xA6\", expected a "
         "boolean at line 1 column 36"},
    };
    for (const Case& c : cases) {
        auto file = parse_feeds_file(c.doc);
        ASSERT_FALSE(file.has_value()) << c.name;
        EXPECT_EQ(file.error().message(), c.want) << c.name;
        EXPECT_EQ(file.error().cause(), nullptr) << c.name;
    }
}

TEST(FeedEquality, EveryOneOfTheTwentyOneFieldsTakesPart) {
    auto base = parse_feeds_file(read_file(data_file("all_fields.json")));
    ASSERT_OK(base);
    const Feed full = base->feeds[0];
    struct Case {
        const char* name;
        std::function<void(Feed&)> change;
    } cases[] = {
        {"url", [](Feed& f) { f.url += "x"; }},
        {"label", [](Feed& f) { f.label.reset(); }},
        {"webhook", [](Feed& f) { f.webhook = ""; }},
        {"dedup", [](Feed& f) { f.dedup = DedupMode::Guid; }},
        {"include_categories", [](Feed& f) { f.include_categories.pop_back(); }},
        {"exclude_categories", [](Feed& f) { f.exclude_categories[0] = "x"; }},
        {"max_age_days", [](Feed& f) { f.max_age_days = 15; }},
        {"include_titles", [](Feed& f) { f.include_titles.push_back("x"); }},
        {"exclude_titles order", [](Feed& f) { std::swap(f.exclude_titles[0], f.exclude_titles[1]); }},
        {"include_text", [](Feed& f) { f.include_text.clear(); }},
        {"exclude_text", [](Feed& f) { f.exclude_text[0] = "ade"; }},
        {"body_chars", [](Feed& f) { f.body_chars.reset(); }},
        {"enabled", [](Feed& f) { f.enabled = true; }},
        {"max_burst", [](Feed& f) { f.max_burst = 13; }},
        {"note", [](Feed& f) { f.note = "asked for by the ops team."; }},
        {"dedup_group", [](Feed& f) { f.dedup_group.reset(); }},
        {"page_watch", [](Feed& f) { f.page_watch->link_exclude.clear(); }},
        {"expand_headlines", [](Feed& f) { f.expand_headlines = false; }},
        {"digest_sections", [](Feed& f) { f.digest_sections[0].summary_after.reset(); }},
        {"digest_max_chars", [](Feed& f) { f.digest_max_chars = 2001; }},
        {"digest_item_chars", [](Feed& f) { f.digest_item_chars = 151; }},
        {"thread", [](Feed& f) { f.thread = "feed"; }},
    };
    EXPECT_EQ(full, base->feeds[0]);
    for (const Case& c : cases) {
        Feed changed = full;
        c.change(changed);
        EXPECT_NE(changed, full) << c.name;
        std::vector<Feed> a{full, base->feeds[1]};
        std::vector<Feed> b{changed, base->feeds[1]};
        EXPECT_NE(a, b) << c.name;
    }
    EXPECT_NE((std::vector<Feed>{full}), (std::vector<Feed>{full, full}));
}

TEST(ReadWatchlist, GivesTheWatchlistWithZeroHoursReadAsOne) {
    auto file = parse_feeds_file(R"({"feeds": [], "watchlist": [{"label": "l", "site": "s"}], "watch_interval_hours": 0})");
    ASSERT_OK(file);
    auto [watchlist, hours] = read_watchlist(*file);
    ASSERT_EQ(watchlist.size(), 1u);
    EXPECT_EQ(watchlist[0].site, "s");
    EXPECT_EQ(hours, 1u);

    auto full_file = parse_feeds_file(read_file(data_file("all_fields.json")));
    ASSERT_OK(full_file);
    auto [full, full_hours] = read_watchlist(*full_file);
    EXPECT_EQ(full.size(), 2u);
    EXPECT_EQ(full_hours, 6u);
}

TEST(UnknownKeys, AreIgnoredButNamedWithTheirPlaceAndANearMiss) {
    // Every key of every record: nothing unknown.
    auto full = parse_feeds_file(read_file(data_file("all_fields.json")));
    ASSERT_OK(full);
    EXPECT_TRUE(full->unknown_keys.empty());
    EXPECT_EQ(full->unknown_key_count, 0u);

    auto file = parse_feeds_file(R"({
      "comment": "top",
      "feeds": [
        {"url": "a", "label": "News", "wehbook": "https://chat.example/x"},
        {"url": "b", "Enabled": false, "ulr": "c", "page_watch": {"heading": ["h1"]},
         "digest_sections": [{"name": "n"}, {"name": "m", "exlcude": []}]},
        {"url": "c", "colour": "red"}
      ],
      "watchlist": [{"label": "l", "site": "s", "note": "x"}],
      "watch_intervall_hours": 3
    })");
    ASSERT_OK(file);
    // Still ignored: the feed goes to the default webhook, as before.
    EXPECT_FALSE(file->feeds[0].webhook.has_value());
    EXPECT_TRUE(file->feeds[1].enabled);
    EXPECT_EQ(file->watch_interval_hours, 24u);
    const std::vector<UnknownKey> want = {
        {"top level", "comment", std::nullopt},
        {"top level", "watch_intervall_hours", "watch_interval_hours"},
        {"feed 'News'", "wehbook", "webhook"},
        {"feeds[1]", "Enabled", "enabled"},
        {"feeds[1]", "ulr", "url"},
        {"feeds[1] page_watch", "heading", "headings"},
        {"feeds[1] digest_sections[1]", "exlcude", "exclude"},
        {"feeds[2]", "colour", std::nullopt},
        {"watchlist[0]", "note", "notes"},
    };
    EXPECT_EQ(file->unknown_keys, want);
    const std::string described = describe_unknown_keys(*file);
    EXPECT_TRUE(described.starts_with("top level: comment; top level: watch_intervall_hours (did you mean "
                                      "watch_interval_hours?); feed 'News': wehbook (did you mean webhook?); "))
        << described;
}

TEST(UnknownKeys, NearMissesAreCloseAndShortKeysNeedACloserOne) {
    const std::vector<std::string_view> known = {"url", "label", "webhook", "max_burst", "note", "notes"};
    struct Case {
        std::string_view text;
        std::optional<std::string> want;
    } cases[] = {
        {"wehbook", "webhook"},   // neighbours swapped: one edit
        {"WEBHOOK", "webhook"},   // ASCII case ignored
        {"webhok", "webhook"},    {"whebok", std::nullopt},  // three edits
        {"urls", "url"},          {"uri", "url"},       {"ur", "url"},
        {"id", std::nullopt},     {"u", std::nullopt},  // two edits from a key of three
        {"nots", "note"},         // tie between note and notes: the first listed
        {"max-burst", "max_burst"}, {"label", "label"}, {"", std::nullopt},
        {std::string_view("l\0bel", 5), "label"},
    };
    for (const Case& c : cases) EXPECT_EQ(near_miss(c.text, known), c.want) << c.text;
}

TEST(UnknownKeys, OnlyTheFirstTwentyAreKeptAndTheRestCounted) {
    std::string members;
    for (int i = 0; i < 5000; ++i) members += fmt::format(R"(, "stray{}": {})", i, i);
    auto file = parse_feeds_file(one_feed(members.substr(2)));
    ASSERT_OK(file);
    EXPECT_EQ(file->unknown_keys.size(), kUnknownKeysKept);
    EXPECT_EQ(file->unknown_key_count, 5000u);
    const std::string text = describe_unknown_keys(*file);
    EXPECT_TRUE(text.ends_with("; feeds[0]: stray19; and 4980 more")) << text;
}

TEST(DerivedValues, DisplayNameAndTargetWebhookHonourPresentButEmpty) {
    const std::string fallback = "https://chat.example/default";
    Feed plain = feed_with_url("https://a.example/rss");
    EXPECT_EQ(display_name(plain), "https://a.example/rss");
    EXPECT_EQ(target_webhook(plain, fallback), fallback);

    Feed named = feed_with_url("https://a.example/rss");
    named.label = "";
    named.webhook = "";
    EXPECT_EQ(display_name(named), "");
    EXPECT_EQ(target_webhook(named, fallback), "");

    // The name goes into logs and chat notices: the URL's secrets do not.
    Feed secret = feed_with_url("http://user:hunter2@a.example/rss?token=s3cret&x=1");
    EXPECT_EQ(display_name(secret), "http://***@a.example/rss?token=***&x=1");
    secret.label = "Private";
    EXPECT_EQ(display_name(secret), "Private");

    Feed own = feed_with_url("u");
    own.label = "News";
    own.webhook = "https://chat.example/own";
    EXPECT_EQ(display_name(own), "News");
    EXPECT_EQ(target_webhook(own, fallback), "https://chat.example/own");
}

// What is remembered for a feed across restarts is filed under this value:
// a change of it, in any build, would make every feed start afresh.
TEST(FeedFingerprint, StaysTheSameValueForTheSameRecord) {
    auto file = parse_feeds_file(read_file(data_file("all_fields.json")));
    ASSERT_OK(file);
    ASSERT_EQ(file->feeds.size(), 2u);
    EXPECT_EQ(feed_fingerprint(file->feeds[0]), 8892271235164937580ull);
    EXPECT_EQ(feed_fingerprint(file->feeds[1]), 8581852180264038323ull);
    EXPECT_EQ(feed_fingerprint(feed_with_url("https://example.org/feed.xml")), 2768838744641779197ull);
}

}  // namespace
}  // namespace tarnwick
