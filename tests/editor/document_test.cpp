#include "editor/document.h"

#include <gtest/gtest.h>

#include "editor/json_tree.h"
#include "support/test_support.h"

namespace tarnwick::editor {
namespace {

json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value{};
}

TEST(MaskWebhook, ShowsSchemeHostAndSpaceOnly) {
    struct Case {
        const char* name;
        const char* url;
        const char* want;
    } cases[] = {
        {"google chat", "https://chat.googleapis.com/v1/spaces/AAAA/messages?key=K&token=T",
         "https://chat.googleapis.com/v1/spaces/AAAA"},
        {"user info dropped", "https://user:pw@chat.example/v1/spaces/S/messages", "https://chat.example/v1/spaces/S"},
        {"space without more", "https://chat.example/v1/spaces/S?key=K", "https://chat.example/v1/spaces/S"},
        {"other path hidden", "https://hooks.example/secret/path?x=1", "https://hooks.example/\xE2\x80\xA6"},
        {"host only", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"query on the host", "https://h.example?token=T", "https://h.example"},
        {"no scheme", "chat.googleapis.com/v1/spaces/A", "(not a URL)"},
        {"bad scheme", "ht tp://x/", "(not a URL)"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_webhook(c.url), c.want) << c.name;
}

TEST(MergeRecord, EditsOnlyWhatChanged) {
    struct Case {
        const char* name;
        const char* original;  // "" for a new record
        const char* view;
        const char* want;      // compact JSON
    } cases[] = {
        {"unchanged record keeps unknown keys, order and number text",
         R"({"x":1.50,"url":"u","max_burst":12,"label":"L"})",
         R"({"fields":{"url":"u","max_burst":"12","label":"L"}})",
         R"({"x":1.50,"url":"u","max_burst":12,"label":"L"})"},
        {"changed value replaced in place",
         R"({"label":"A","url":"u","y":true})", R"({"fields":{"label":"B","url":"u"}})",
         R"({"label":"B","url":"u","y":true})"},
        {"field left out is removed", R"({"url":"u","note":"n"})", R"({"fields":{"url":"u"}})", R"({"url":"u"})"},
        {"null stays: it already means not set", R"({"url":"u","label":null})", R"({"fields":{"url":"u"}})",
         R"({"url":"u","label":null})"},
        {"new field appended in reference order", R"({"url":"u"})",
         R"({"fields":{"url":"u","enabled":false,"label":"L"}})", R"({"url":"u","label":"L","enabled":false})"},
        {"integer text becomes a JSON integer", "", R"({"fields":{"url":"u","body_chars":" 007 ","max_age_days":"-3"}})",
         R"({"url":"u","max_age_days":-3,"body_chars":7})"},
        {"empty integer text means not set", R"({"url":"u","max_burst":5})", R"({"fields":{"url":"u","max_burst":""}})",
         R"({"url":"u"})"},
        {"other text in a count is left for the reader", "", R"({"fields":{"url":"u","max_burst":"1e3"}})",
         R"({"url":"u","max_burst":"1e3"})"},
        {"keep marker keeps the stored webhook", R"({"url":"u","webhook":"https://h/v1/spaces/S?key=K"})",
         R"({"fields":{"url":"u","webhook":{"keep":true}}})", R"({"url":"u","webhook":"https://h/v1/spaces/S?key=K"})"},
        {"new webhook replaces the stored one", R"({"url":"u","webhook":"old"})",
         R"({"fields":{"url":"u","webhook":"new"}})", R"({"url":"u","webhook":"new"})"},
        {"page watch merged: inner unknown keys kept",
         R"({"url":"u","page_watch":{"z":0,"headings":["h2"]}})",
         R"({"fields":{"url":"u","page_watch":{"fields":{"headings":["h3"],"link_prefix":"/p/"}}}})",
         R"({"url":"u","page_watch":{"z":0,"headings":["h3"],"link_prefix":"/p/"}})"},
        {"sections follow their ids when reordered",
         R"({"url":"u","digest_sections":[{"name":"A","k":1},{"name":"B","k":2}]})",
         R"({"fields":{"url":"u","digest_sections":[{"id":1,"fields":{"name":"B"}},{"id":0,"fields":{"name":"A2"}},{"id":null,"fields":{"name":"C"}}]}})",
         R"({"url":"u","digest_sections":[{"name":"B","k":2},{"name":"A2","k":1},{"name":"C"}]})"},
    };
    for (const Case& c : cases) {
        json::Value original;
        if (*c.original) original = parsed(c.original);
        auto merged = merge_record(RecordKind::Feed, *c.original ? &original : nullptr, parsed(c.view));
        ASSERT_OK(merged);
        EXPECT_EQ(write_json_compact(*merged), c.want) << c.name;
    }
}

TEST(MergeRecord, RefusesMalformedViews) {
    json::Value stored = parsed(R"({"url":"u"})");
    struct Case {
        const char* name;
        const json::Value* original;
        const char* view;
        const char* error;
    } cases[] = {
        {"no fields", &stored, R"({"id":0})", "each entry needs an object \"fields\""},
        {"keep without a stored webhook", &stored, R"({"fields":{"webhook":{"keep":true}}})",
         "there is no stored webhook to keep for this entry"},
        {"keep on a new record", nullptr, R"({"fields":{"webhook":{"keep":true}}})",
         "there is no stored webhook to keep for this entry"},
        {"other webhook object", &stored, R"({"fields":{"webhook":{"masked":"x"}}})",
         "a webhook must be a text, null or {\"keep\": true}"},
    };
    for (const Case& c : cases) {
        auto merged = merge_record(RecordKind::Feed, c.original, parsed(c.view));
        ASSERT_FALSE(merged.has_value()) << c.name;
        EXPECT_EQ(merged.error().message(), c.error) << c.name;
    }
}

TEST(ApplyEdit, BuildsTheWholeDocument) {
    const std::string original = R"({"a":[1],"feeds":[{"url":"x","q":1},{"url":"y"}],"watch_interval_hours":6})";
    auto edit = parsed(R"({"feeds":[{"id":1,"fields":{"url":"y"}},{"id":0,"fields":{"url":"x"}}],
                           "watchlist":[],"top":{"fields":{}}})");
    auto text = apply_edit(original, edit);
    ASSERT_OK(text);
    EXPECT_EQ(*text,
              "{\n  \"a\": [\n    1\n  ],\n  \"feeds\": [\n    {\n      \"url\": \"y\"\n    },\n"
              "    {\n      \"url\": \"x\",\n      \"q\": 1\n    }\n  ]\n}\n")
        << "an empty watchlist is not added; a top field left out is removed";

    auto fresh = apply_edit(std::nullopt, parsed(R"({"feeds":[{"fields":{"url":"n"}}]})"));
    ASSERT_OK(fresh);
    EXPECT_EQ(write_json_compact(parsed(*fresh)), R"({"feeds":[{"url":"n"}]})") << "no id: a new record";

    for (const char* id : {"7", "-1", "\"0\"", "1.0", "99999999999999999999999"}) {
        auto edit_with_id = parsed(std::string(R"({"feeds":[{"id":)") + id + R"(,"fields":{"url":"n"}}]})");
        auto refused = apply_edit(original, edit_with_id);
        ASSERT_FALSE(refused.has_value()) << id;
        EXPECT_TRUE(refused.error().message().ends_with("names no entry of the loaded file")) << id;
    }

    EXPECT_FALSE(apply_edit(std::string("[1]"), edit).has_value());
    EXPECT_FALSE(apply_edit(original, parsed(R"({"feeds":{}})")).has_value());
}

TEST(WriteJson, PrettyFormIsStable) {
    json::Value v = parsed(R"({"s":"tab\t \"q\" \u00e9 \u0001","e":[],"o":{},"n":-0.5e3,"b":[true,null]})");
    EXPECT_EQ(write_json_pretty(v),
              "{\n  \"s\": \"tab\\t \\\"q\\\" \xC3\xA9 \\u0001\",\n  \"e\": [],\n  \"o\": {},\n  \"n\": -0.5e3,\n"
              "  \"b\": [\n    true,\n    null\n  ]\n}\n");
    EXPECT_TRUE(same_json(parsed(write_json_pretty(v)), v));
}

TEST(CheckFeedsText, PointsAtTheFieldWithTheReadersPosition) {
    struct Case {
        const char* name;
        const char* text;
        const char* path;  // compact JSON
        size_t line;
    } cases[] = {
        {"valid", "{\"feeds\": []}", "", 0},
        {"value in a feed", "{\n\"feeds\": [\n{\"url\": \"a\"},\n{\"url\": \"b\", \"max_burst\": -1}]}",
         R"(["feeds",1,"max_burst"])", 4},
        {"missing required field", "{\"feeds\": [{\"url\": \"a\"}],\n \"watchlist\": [{\"site\": \"s\"}]}",
         R"(["watchlist",0,"label"])", 2},
        {"inside a section", "{\"feeds\": [{\"url\": \"a\", \"digest_sections\": [{\"name\": 3}]}]}",
         R"(["feeds",0,"digest_sections",0,"name"])", 1},
        {"top level", "{\"feeds\": [], \"watch_interval_hours\": true}", R"(["watch_interval_hours"])", 1},
        {"duplicate key", "{\"feeds\": [{\"url\": \"a\",\n \"url\": \"b\"}]}", R"(["feeds",0,"url"])", 2},
    };
    for (const Case& c : cases) {
        std::optional<Problem> p = check_feeds_text(c.text);
        if (*c.path == '\0') {
            EXPECT_FALSE(p.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(p.has_value()) << c.name;
        EXPECT_EQ(write_json_compact(p->path), c.path) << c.name << ": " << p->message;
        EXPECT_EQ(p->line, c.line) << c.name;
        EXPECT_GT(p->column, 0u) << c.name;
    }
}

Result<json::Value> view_of(std::string_view text) {
    auto file = read_feeds_text(text);
    if (!file) return fail(file.error().message);
    return document_view(text, *file);
}

TEST(DocumentView, MasksWebhooksAndGivesIntegersAsText) {
    auto view = view_of(R"({"feeds":[{"url":"u","webhook":"https://h/v1/spaces/S/messages?key=SECRET",
        "max_burst":18446744073709551615,"zz":1,"page_watch":{"headings":["h2"]}}],"watch_interval_hours":0})");
    ASSERT_OK(view);
    EXPECT_EQ(write_json_compact(*view),
              R"({"feeds":[{"id":0,"fields":{"url":"u","webhook":{"masked":"https://h/v1/spaces/S","empty":false},)"
              R"("max_burst":"18446744073709551615","page_watch":{"fields":{"headings":["h2"]}}},"state_key":"u"}],)"
              R"("watchlist":[],"top":{"fields":{"watch_interval_hours":"0"}}})");
}

// The page finds a feed's state by the key the service uses: the dedup
// group when the feed names one, else its url, masked as the page sees urls
// (and as the state answer gives its keys).
TEST(DocumentView, GivesEachFeedItsStateKey) {
    auto view = view_of(R"({"feeds":[
        {"url":"https://a.example/feed"},
        {"url":"https://user:PASS@b.example/feed?token=SECRET"},
        {"url":"https://c.example/feed","dedup_group":"news"},
        {"url":"https://d.example/feed","dedup_group":null}]})");
    ASSERT_OK(view);
    std::vector<std::string> keys;
    for (const json::Value& feed : view->find("feeds")->items) keys.push_back(feed.find("state_key")->text);
    EXPECT_EQ(keys, (std::vector<std::string>{"https://a.example/feed", "https://***@b.example/feed?token=***",
                                              "news", "https://d.example/feed"}));
}

TEST(FeedFromView, ReadsThroughTheServicesReader) {
    const std::string original = R"({"feeds":[{"url":"http://h/f","webhook":"https://h/secret","max_burst":3}]})";
    auto kept =
        feed_from_view(original, parsed(R"({"id":0,"fields":{"url":"http://h/f","webhook":{"keep":true},"label":"L"}})"));
    ASSERT_OK(kept);
    ASSERT_TRUE(kept->feed.has_value());
    EXPECT_EQ(kept->feed->webhook, "https://h/secret");
    EXPECT_EQ(kept->feed->label, "L");
    EXPECT_FALSE(kept->feed->max_burst.has_value()) << "left out of the view: removed";

    auto bad = feed_from_view(original, parsed(R"({"id":null,"fields":{"url":"http://h/f","dedup":"GUID"}})"));
    ASSERT_OK(bad);
    ASSERT_TRUE(bad->problem.has_value());
    EXPECT_EQ(write_json_compact(bad->problem->path), R"(["feeds",0,"dedup"])");
}

TEST(CheckAddresses, TakesWholeHttpAddressesAndRefusesMasksAndOtherText) {
    struct Case {
        const char* text;
        const char* path;  // "" when accepted
    };
    const Case cases[] = {
        {R"({"feeds":[{"url":"https://example.org/feed.xml","webhook":"https://chat.googleapis.com/v1/spaces/A/messages?key=K&token=T"}]})", ""},
        {R"({"feeds":[{"url":"HTTP://[::1]:8080/f","webhook":""}]})", ""},
        {R"({"feeds":[{"url":"http://127.0.0.1/f","webhook":"http://localhost:9/hook"}]})", ""},
        {R"({"feeds":[{"url":"http://h/f","webhook":null}],"watchlist":[{"label":"L","site":"https://s/"}]})", ""},
        {R"({"feeds":[{"url":5}]})", ""},  // the reader names a wrong type
        {R"({"feeds":[{"url":""}]})", R"(["feeds",0,"url"])"},
        {R"({"feeds":[{"url":"example.org/feed"}]})", R"(["feeds",0,"url"])"},
        {R"({"feeds":[{"url":"https://exa mple.org/"}]})", R"(["feeds",0,"url"])"},
        {R"({"feeds":[{"url":"https://h:80x/"}]})", R"(["feeds",0,"url"])"},
        {R"({"feeds":[{"url":"https://u:***@h/f"}]})", R"(["feeds",0,"url"])"},
        {R"({"feeds":[{"url":"http://h/a"},{"url":"http://h/f?token=***"}]})", R"(["feeds",1,"url"])"},
        {R"({"feeds":[{"url":"http://h/f","webhook":"https://chat.googleapis.com/v1/spaces/A"}]})", R"(["feeds",0,"webhook"])"},
        {R"({"feeds":[{"url":"http://h/f","webhook":"http://chat.googleapis.com/v1/spaces/A/messages?key=K"}]})", R"(["feeds",0,"webhook"])"},
        {R"({"feeds":[{"url":"http://h/f","webhook":"hello"}]})", R"(["feeds",0,"webhook"])"},
        {R"({"feeds":[],"watchlist":[{"label":"L","site":"s.example"}]})", R"(["watchlist",0,"site"])"},
    };
    for (const Case& c : cases) {
        std::optional<Problem> p = check_addresses(c.text);
        if (*c.path == '\0') {
            EXPECT_FALSE(p.has_value()) << c.text << ": " << (p ? p->message : "");
        } else {
            ASSERT_TRUE(p.has_value()) << c.text;
            EXPECT_EQ(write_json_compact(p->path), c.path) << c.text;
        }
    }
}

TEST(MergeRecord, AMaskedAddressSentBackKeepsTheStoredOne) {
    const json::Value original = parsed(R"({"url":"https://u:PW@h/f?key=K","note":"n"})");
    auto same = merge_record(RecordKind::Feed, &original, parsed(R"({"fields":{"url":"https://***@h/f?key=***"}})"));
    ASSERT_OK(same);
    EXPECT_EQ(write_json_compact(*same), R"({"url":"https://u:PW@h/f?key=K"})");
    auto changed = merge_record(RecordKind::Feed, &original, parsed(R"({"fields":{"url":"https://h/other"}})"));
    ASSERT_OK(changed);
    EXPECT_EQ(write_json_compact(*changed), R"({"url":"https://h/other"})");
}

}  // namespace
}  // namespace tarnwick::editor
