// The status record's memory across passes, its metrics text and the
// --status table.
#include "shell/status_record.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include "shell/environment.h"
#include "support/env_guard.h"

namespace tarnwick {
namespace {

constexpr int64_t kNow = 1767945900;  // 2026-01-09 08:05:00 UTC

Feed make_feed(std::string url, std::optional<std::string> label) {
    Feed f;
    f.url = std::move(url);
    f.label = std::move(label);
    return f;
}

FeedFacts fetched(long status) {
    FeedFacts f;
    f.attempted = true;
    f.http_status = status;
    return f;
}

FeedFacts failed(std::string error) {
    FeedFacts f = fetched(404);
    f.failed = true;
    f.error = std::move(error);
    f.cause = "HTTP status client error (404 Not Found)";
    return f;
}

// One pass of the book in which the first feed of feeds ends with facts.
void pass(StatusBook& book, const std::vector<Feed>& feeds, FeedFacts facts, int64_t start) {
    PassReport report;
    report.feeds[&feeds[0]] = std::move(facts);
    book.end_pass(report, feeds, start, start + 2, 2.0);
}

TEST(StatusBook, KeepsTheLastSuccessThroughAFailingStreakAndClearsTheErrorOnRecovery) {
    const std::vector<Feed> feeds{make_feed("https://a.example/feed", "A")};
    StatusBook book(kNow, std::chrono::seconds(300), true);
    FeedFacts ok = fetched(200);
    ok.posted = 2;
    ok.bytes = 100;
    pass(book, feeds, ok, kNow);
    pass(book, feeds, failed("first"), kNow + 300);
    pass(book, feeds, failed("second"), kNow + 600);
    const FeedHistory* h = book.feed(feeds[0]);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->last_success, kNow + 2);
    EXPECT_EQ(h->failing_since, kNow + 300) << "the streak's first failure, not its latest";
    EXPECT_EQ(h->last_error, "second");
    EXPECT_EQ(h->delivered, 2u) << "totals since start";
    EXPECT_EQ(book.posted_last_pass, 0u);
    EXPECT_EQ(book.bytes_total, 100u);
    EXPECT_EQ(book.answers.at("2xx"), 1u);
    EXPECT_EQ(book.answers.at("4xx"), 2u);

    // A pass that does not reach the feed (paused, disabled) keeps it all.
    FeedFacts paused;
    paused.paused = true;
    pass(book, feeds, paused, kNow + 900);
    EXPECT_EQ(book.feed(feeds[0])->last_error, "second");
    EXPECT_EQ(book.feed(feeds[0])->last_attempt, kNow + 600);

    pass(book, feeds, fetched(200), kNow + 1200);
    h = book.feed(feeds[0]);
    EXPECT_EQ(h->last_success, kNow + 1202);
    EXPECT_FALSE(h->failing_since.has_value());
    EXPECT_EQ(h->last_error, "");
}

TEST(StatusBook, ASkippedFeedSaysWhyAndUntilWhenAndKeepsItsLastPoll) {
    const std::vector<Feed> feeds{make_feed("https://a.example/feed", "A")};
    StatusBook book(kNow, std::chrono::seconds(300), true);
    FeedFacts limited = failed("feed https://a.example/feed returned an error status");
    limited.http_status = 429;
    limited.cause = "rate limited by the server; not before 2026-01-09T08:20:00Z";
    pass(book, feeds, limited, kNow - 300);
    State state;
    state.feeds[feeds[0].url].fail_streak = 1;

    FeedFacts skipped;
    skipped.skipped = NotBefore{kNow + 900, WaitReason::RetryAfter};
    pass(book, feeds, skipped, kNow);
    const FeedHistory* h = book.feed(feeds[0]);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->skipped, skipped.skipped);
    EXPECT_EQ(h->last_attempt, kNow - 300) << "a skip is no attempt";
    EXPECT_EQ(h->failing_since, kNow - 300) << "nor a success that ends the streak";
    EXPECT_EQ(h->last.http_status, 429);
    EXPECT_EQ(book.answers.at("4xx"), 1u);

    const std::string text = status_json(book, feeds, state, Settings{}, {});
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    ASSERT_FALSE(doc.HasParseError()) << text;
    const auto& feed = doc["feeds"][0];
    EXPECT_STREQ(feed["skipped_until"].GetString(), "2026-01-09T08:20:00Z");
    EXPECT_STREQ(feed["skip_reason"].GetString(), "Retry-After");
    EXPECT_EQ(feed["fail_streak"].GetInt(), 1);
    EXPECT_EQ(feed["last_http_status"].GetInt(), 429);
    EXPECT_STREQ(feed["last_cause"].GetString(), "rate limited by the server; not before 2026-01-09T08:20:00Z");
    const std::string metrics = metrics_text(book, feeds, state, kNow + 2);
    EXPECT_NE(metrics.find("tarnwick_feed_skipped_until_timestamp_seconds{feed=\"A\"} 1767946800"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("tarnwick_feeds{state=\"failing\"} 1"), std::string::npos) << metrics;
    Result<std::string> table = status_table(text, kNow + 60, false);
    ASSERT_TRUE(table.has_value());
    EXPECT_NE(table->find("A     waiting until 08:20 UTC (Retry-After), failing ×1  never"), std::string::npos)
        << *table;

    // A pass that does not skip it (here: one that leaves it out, as for a
    // disabled feed) clears the skip; a poll does too.
    book.end_pass(PassReport{}, feeds, kNow + 300, kNow + 302, 2.0);
    EXPECT_FALSE(book.feed(feeds[0])->skipped.has_value());
    pass(book, feeds, skipped, kNow + 600);
    pass(book, feeds, fetched(200), kNow + 900);
    EXPECT_FALSE(book.feed(feeds[0])->skipped.has_value());
    doc.Parse(status_json(book, feeds, State{}, Settings{}, {}).c_str());
    EXPECT_TRUE(doc["feeds"][0]["skipped_until"].IsNull());
    EXPECT_TRUE(doc["feeds"][0]["skip_reason"].IsNull());
}

TEST(StatusBook, ABrokenFeedsFileIsRecordedWithItsPositionAndTheTimeItBroke) {
    StatusBook book(kNow, std::chrono::seconds(300), true);
    Result<std::vector<Feed>> broken =
        fail("parsing /etc/tarnwick/feeds.json", Error("expected a value at line 7 column 12"));
    book.feeds_file_read(broken, kNow);
    book.feeds_file_read(broken, kNow + 300);
    EXPECT_FALSE(book.feeds_file.loaded);
    EXPECT_EQ(book.feeds_file.invalid_since, kNow);
    EXPECT_EQ(book.feeds_file.line, 7u);
    EXPECT_EQ(book.feeds_file.column, 12u);
    EXPECT_EQ(book.feeds_file.error, "parsing /etc/tarnwick/feeds.json: expected a value at line 7 column 12");

    book.feeds_file_read(std::vector<Feed>{}, kNow + 600);
    EXPECT_TRUE(book.feeds_file.loaded);
    EXPECT_FALSE(book.feeds_file.invalid_since.has_value());
    EXPECT_FALSE(book.feeds_file.line.has_value());
}

TEST(Metrics, FeedLabelsAreEscapedAndNeverAUrl) {
    const std::vector<Feed> feeds{
        make_feed("https://a.example/feed?token=SECRET", "Say \"hi\" \\ there\nnow"),
        make_feed("https://user:PASS@b.example/feed", std::nullopt),
        make_feed("https://c.example/feed", "Twin"),
        make_feed("https://d.example/feed", "Twin"),
    };
    StatusBook book(kNow, std::chrono::seconds(300), true);
    const std::string text = metrics_text(book, feeds, State{}, kNow);
    EXPECT_NE(text.find(R"(tarnwick_feed_fail_streak{feed="Say \"hi\" \\ there\nnow"} 0)"), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"(tarnwick_feed_fail_streak{feed="#2"} 0)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(tarnwick_feed_fail_streak{feed="Twin"} 0)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(tarnwick_feed_fail_streak{feed="Twin #4"} 0)"), std::string::npos) << text;
    for (const char* secret : {"SECRET", "PASS", "example"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(StatusJson, IsValidJsonWithMaskedUrlsAndHostileTextsKept) {
    std::vector<Feed> feeds{make_feed("https://u:PASS@a.example/feed?key=SECRET", "A\x01\xff")};
    feeds[0].webhook = "https://chat.googleapis.com/v1/spaces/ROOM/messages?key=HOOKKEY&token=HOOKTOKEN";
    StatusBook book(kNow, std::chrono::seconds(300), false);
    pass(book, feeds, failed("feed https://u:***@a.example/feed?key=*** said \"no\"\n"), kNow);
    State state;
    state.feeds[feeds[0].url].fail_streak = 1;
    const std::string text = status_json(book, feeds, state, Settings{}, {});
    for (const char* secret : {"PASS", "SECRET", "HOOKKEY", "HOOKTOKEN"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    ASSERT_FALSE(doc.HasParseError()) << text;
    const auto& feed = doc["feeds"][0];
    EXPECT_STREQ(feed["room"].GetString(), "spaces/ROOM");
    EXPECT_STREQ(feed["label"].GetString(), "A\x01\xEF\xBF\xBD") << "invalid UTF-8 as U+FFFD";
    EXPECT_EQ(feed["fail_streak"].GetInt(), 1);
    EXPECT_STREQ(feed["failing_since"].GetString(), "2026-01-09T08:05:00Z");
    EXPECT_TRUE(doc["service"]["next_pass"].IsNull()) << "a single pass has no next pass";

    // The table shows the record's texts without a control character
    // acting on the terminal; colour only when asked.
    Result<std::string> table = status_table(text, kNow + 120, false);
    ASSERT_TRUE(table.has_value()) << table.error().message();
    EXPECT_EQ(table->find('\x01'), std::string::npos) << *table;
    EXPECT_EQ(table->find("\x1b["), std::string::npos) << *table;
    EXPECT_NE(table->find("failing ×1 since 08:05 UTC"), std::string::npos) << *table;
    EXPECT_NE(table->find("said \"no\" "), std::string::npos) << *table;
    Result<std::string> coloured = status_table(text, kNow + 120, true);
    ASSERT_TRUE(coloured.has_value());
    EXPECT_NE(coloured->find("\x1b[31mfailing ×1"), std::string::npos) << *coloured;

    EXPECT_FALSE(status_table("{\"version\": 1", kNow, false).has_value());
    EXPECT_FALSE(status_table("[]", kNow, false).has_value());
}

TEST(StatusTable, ShowsAgesAndStates) {
    const std::string record = R"({"version": 1,
      "service": {"version": "1.9.0", "pid": 7, "poll_interval_seconds": 300,
                  "last_pass": {"start": "2026-01-09T08:00:00Z", "end": "2026-01-09T08:00:02Z", "duration_seconds": 2},
                  "next_pass": "2026-01-09T08:05:02Z",
                  "feeds_file": {"loaded": false, "invalid_since": "2026-01-08T07:00:00Z",
                                 "error": "parsing feeds.json: bad", "line": 3, "column": 4}},
      "feeds": [
        {"label": "Fresh", "enabled": true, "fail_streak": 0, "pending": 0, "last_success": "2026-01-09T07:53:00Z"},
        {"label": "Held", "enabled": true, "fail_streak": 2, "paused_until": "2026-01-10T09:00:00Z",
         "last_success": "2026-01-06T08:05:00Z"},
        {"label": "Waiting", "enabled": true, "fail_streak": 0, "pending": 4, "last_success": "2026-01-09T05:00:00Z"},
        {"label": "Off", "enabled": false, "fail_streak": 3},
        {"label": "Cached", "enabled": true, "fail_streak": 0, "pending": 0, "last_success": "2026-01-09T07:53:00Z",
         "skipped_until": "2026-01-09T09:00:00Z", "skip_reason": "Cache-Control max-age"},
        {"label": "Limited", "enabled": true, "fail_streak": 2, "last_success": "2026-01-09T07:53:00Z",
         "skipped_until": "2026-01-10T09:00:00Z", "skip_reason": "Retry-After"},
        {"label": "Was", "enabled": true, "fail_streak": 0, "last_success": "2026-01-09T07:53:00Z",
         "skipped_until": "2026-01-09T08:04:00Z", "skip_reason": "Expires"}
      ],
      "rooms": [], "watchlist": []})";
    Result<std::string> table = status_table(record, kNow, false);
    ASSERT_TRUE(table.has_value()) << table.error().message();
    EXPECT_EQ(*table,
              "tarnwick 1.9.0 (pid 7), last pass ended 08:00 UTC (4 min ago, took 2.0 s), next pass 08:05 UTC\n"
              "feeds file invalid since 2026-01-08 07:00 UTC: parsing feeds.json: bad (line 3, column 4); "
              "polling the previous list\n"
              "\n"
              "FEED     STATE                                                         LAST SUCCESS  LAST FAILURE\n"
              "Fresh    ok                                                            12 min ago\n"
              "Held     paused until 2026-01-10 09:00 UTC                             3 days ago\n"
              "Waiting  pending 4                                                     3 h ago\n"
              "Off      disabled                                                      never\n"
              "Cached   waiting until 09:00 UTC (Cache-Control max-age)               12 min ago\n"
              "Limited  waiting until 2026-01-10 09:00 UTC (Retry-After), failing ×2  12 min ago\n"
              "Was      ok                                                            12 min ago\n");
}

TEST(StatusTable, StaleAfterTwoPollIntervals) {
    const struct {
        int64_t age;
        int64_t interval;
        bool stale;
    } cases[] = {{0, 300, false}, {600, 300, false}, {601, 300, true}, {-50, 300, false}, {3, 0, true}};
    for (const auto& c : cases) EXPECT_EQ(status_stale(kNow - c.age, c.interval, kNow), c.stale) << c.age;
}

TEST(StatusSettings, TheRecordSitsBesideTheStateFileUnlessSet) {
    testing::EnvGuard env;
    env.unset("STATUS_FILE");
    env.unset("METRICS_FILE");
    const struct {
        std::optional<std::string> state_file;
        std::optional<std::string> status_file;
        std::string expected;
    } cases[] = {
        {"/var/lib/tarnwick/state.json", std::nullopt, "/var/lib/tarnwick/status.json"},
        {"state.json", std::nullopt, "status.json"},
        {std::nullopt, std::nullopt, "status.json"},
        {"/var/lib/tarnwick/state.json", "/run/tarnwick/s.json", "/run/tarnwick/s.json"},
        {"/var/lib/tarnwick/state.json", "", ""},
    };
    for (const auto& c : cases) {
        if (c.state_file)
            env.set("STATE_FILE", *c.state_file);
        else
            env.unset("STATE_FILE");
        if (c.status_file)
            env.set("STATUS_FILE", *c.status_file);
        else
            env.unset("STATUS_FILE");
        EXPECT_EQ(load_settings().status_file, c.expected) << c.state_file.value_or("(unset)");
    }
    EXPECT_EQ(load_settings().metrics_file, "");
}

}  // namespace
}  // namespace tarnwick
