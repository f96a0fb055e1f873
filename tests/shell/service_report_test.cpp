// What the service reports about itself: the --check summary and the status
// line handed to systemd after each pass.
#include <gtest/gtest.h>

#include "shell/check.h"
#include "support/test_support.h"
#include "shell/service_status.h"

namespace tarnwick {
namespace {

Feed make_feed(std::string url, std::optional<std::string> label, std::optional<std::string> webhook,
               bool enabled = true) {
    Feed f;
    f.url = std::move(url);
    f.label = std::move(label);
    f.webhook = std::move(webhook);
    f.enabled = enabled;
    return f;
}

class CheckSummary : public ::testing::Test {
protected:
    Settings settings;
    std::vector<Feed> feeds;
    State state;
    std::vector<Watch> watchlist{Watch{"W", "https://w.example/", std::nullopt, {}}};

    CheckSummary() {
        settings.feeds_file = "/etc/tarnwick/feeds.json";
        settings.state_file = "/var/lib/tarnwick/state.json";
        feeds = {
            make_feed("https://a.example/feed", "A", "https://chat.example/hook?key=SECRET-A"),
            make_feed("https://b.example/feed", std::nullopt, std::nullopt),
            make_feed("https://c.example/feed", "C", std::string()),
            make_feed("https://d.example/feed", "D off", std::nullopt, false),
        };
        state.feeds["https://a.example/feed"].seen.insert("/1");
        state.seeded.insert("https://a.example/feed");
    }
};

TEST_F(CheckSummary, NamesTheEnabledFeedsThatHaveNoWebhook) {
    EXPECT_EQ(check_summary(settings, feeds, true, watchlist, state),
              "feeds file: /etc/tarnwick/feeds.json\n"
              "feeds: 4 (3 enabled)\n"
              "watched sites: 1\n"
              "enabled feeds without a webhook: 2\n"
              "  https://b.example/feed\n"
              "  C\n"
              "default webhook: none\n"
              "state file: /var/lib/tarnwick/state.json\n"
              "state entries: 1 feeds, 1 seeded, 0 watched sites\n");
}

TEST_F(CheckSummary, NeverShowsAWebhookAddress) {
    settings.default_webhook = "https://chat.example/hook?key=SECRET-DEFAULT";
    settings.dry_run = true;
    std::string summary = check_summary(settings, feeds, true, watchlist, state);
    EXPECT_EQ(summary.find("SECRET"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("chat.example"), std::string::npos) << summary;
    // An empty webhook of its own still overrides the default.
    EXPECT_NE(summary.find("enabled feeds without a webhook: 1\n  C\ndefault webhook: set\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("dry run: nothing will be posted\n"), std::string::npos) << summary;
}

TEST_F(CheckSummary, TellsAMissingFeedsFileFromAnEmptyOne) {
    feeds.resize(1);
    EXPECT_NE(check_summary(settings, feeds, false, {}, state).find("feeds.json (not found: FEED_URL used)\n"),
              std::string::npos);
    feeds.clear();
    EXPECT_NE(check_summary(settings, feeds, false, {}, state).find("feeds.json (not found: no feeds)\n"), std::string::npos);
    EXPECT_NE(check_summary(settings, feeds, true, {}, state).find("feeds.json\nfeeds: 0 (0 enabled)\n"), std::string::npos);
}

TEST(PassStatus, CountsFailingAndHeldFeedsUnderTheirStateKeys) {
    constexpr int64_t now = 1767945900;  // 2026-01-09 08:05:00 UTC
    std::vector<Feed> feeds = {
        make_feed("https://a.example/feed", "A", std::nullopt),
        make_feed("https://b.example/feed", "B", std::nullopt),
        make_feed("https://c.example/feed", "C", std::nullopt),
        make_feed("https://d.example/feed", "D", std::nullopt, false),
        make_feed("https://e.example/feed", "E", std::nullopt),
    };
    feeds[2].dedup_group = "group";
    State state;
    state.feeds["https://a.example/feed"].fail_streak = 3;
    state.feeds["https://b.example/feed"].paused_until = now + 60;
    state.feeds["group"].fail_streak = 1;                         // C, through its group
    state.feeds["https://d.example/feed"].fail_streak = 5;        // disabled: not counted
    state.feeds["https://e.example/feed"].paused_until = now;     // pause over
    state.feeds["https://c.example/feed"].paused_until = now + 9; // not C's key
    EXPECT_EQ(pass_status(feeds, state, now, std::chrono::seconds(1800), 3),
              "4 feeds, 2 failing, 3 posted, 1 held back, next pass 08:35");
    // The next pass's clock time crosses midnight; nothing held: not named.
    EXPECT_EQ(pass_status({}, State{}, 1767916740 /* 23:59 */, std::chrono::seconds(90), 0),
              "0 feeds, 0 failing, 0 posted, next pass 00:00");
}

TEST(FeedsFileInvalidStatus, SaysSinceWhenWhereAndWhatIsUsedInstead) {
    constexpr int64_t since = 1767945900;  // 2026-01-09 08:05:00 UTC
    const Error parse_error = Error("trailing comma at line 3 column 17").context("parsing /etc/tarnwick/feeds.json");
    EXPECT_EQ(feeds_file_invalid_status(since, parse_error, 12),
              "feeds file invalid since 2026-01-09 08:05 UTC (line 3 column 17); using the last good list of 12 feeds");
    const Error read_error = Error("Permission denied").context("reading /etc/tarnwick/feeds.json");
    EXPECT_EQ(feeds_file_invalid_status(since, read_error, 0),
              "feeds file invalid since 2026-01-09 08:05 UTC; using the last good list of 0 feeds");

    struct Case {
        const char* cause;
        std::optional<std::pair<size_t, size_t>> want;
    } cases[] = {
        {"EOF while parsing an object at line 1 column 2", std::pair<size_t, size_t>{1, 2}},
        {"expected `,` at line 12 column 345", std::pair<size_t, size_t>{12, 345}},
        {"at line 3", std::nullopt},
        {"x at line 3 column 4 and more", std::nullopt},
        {"x at line 99999999999999999999999 column 1", std::nullopt},
        {"Permission denied", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(error_position(Error(c.cause).context("parsing f")), c.want) << c.cause;
}

class Postable : public ::testing::Test {
protected:
    Settings settings;
    std::vector<Watch> watchlist{Watch{"W", "https://w.example/", std::nullopt, {}}};
};

TEST_F(Postable, NothingCanBePostedWithoutAnEnabledFeedThatHasAWebhook) {
    const std::string hook = "https://chat.example/hook";
    const std::string none = "no feed is enabled";
    const std::string hookless = "no enabled feed has a webhook (neither its own nor GCHAT_WEBHOOK_URL)";
    struct Case {
        const char* name;
        std::vector<Feed> feeds;
        std::string default_webhook;
        bool with_watchlist;
        std::optional<std::string> want;
    } cases[] = {
        {"no feeds", {}, "", false, none},
        {"no feeds, default set", {}, hook, false, none},
        {"only disabled feeds", {make_feed("a", "A", hook, false)}, hook, false, none},
        {"enabled, no webhook at all", {make_feed("a", "A", std::nullopt)}, "", false, hookless},
        {"an empty own webhook overrides the default", {make_feed("a", "A", std::string())}, hook, false, hookless},
        {"the default serves", {make_feed("a", "A", std::nullopt)}, hook, false, std::nullopt},
        {"one feed of several has its own",
         {make_feed("a", "A", std::nullopt), make_feed("b", "B", hook)}, "", false, std::nullopt},
        {"a watchlist announces to the default", {}, hook, true, std::nullopt},
        {"a watchlist without the default cannot", {}, "", true, none},
    };
    for (const Case& c : cases) {
        settings.default_webhook = c.default_webhook;
        EXPECT_EQ(nothing_postable(settings, c.feeds, c.with_watchlist ? watchlist : std::vector<Watch>{}), c.want)
            << c.name;
    }
}

TEST_F(Postable, TheServiceWarnsOnceAtStartUpForEachFeedThatCannotPost) {
    std::vector<Feed> feeds = {make_feed("a", "A", std::nullopt), make_feed("b", std::nullopt, std::nullopt),
                               make_feed("c", "C off", std::nullopt, false)};
    {
    testing::LogCapture logs;
    warn_unpostable(settings, feeds, {});
    auto per_feed = logs.with_message("enabled feed has no webhook; its entries will not be posted");
    ASSERT_EQ(per_feed.size(), 2u);
    EXPECT_EQ(*per_feed[0].field("feed"), "A");
    EXPECT_EQ(*per_feed[1].field("feed"), "b");
    auto nothing = logs.with_message("nothing can be posted");
    ASSERT_EQ(nothing.size(), 1u);
    EXPECT_EQ(nothing[0].level, LogLevel::Warn);
    }

    feeds[1].webhook = "https://chat.example/hook";
    testing::LogCapture fine;
    warn_unpostable(settings, feeds, {});
    EXPECT_EQ(fine.count("enabled feed has no webhook; its entries will not be posted"), 1u);
    EXPECT_EQ(fine.count("nothing can be posted"), 0u);
}

TEST(UnknownKeysSummary, ListsEachKeyWithItsHint) {
    auto file = parse_feeds_file(R"({"feeds": [{"url": "u", "wehbook": "x"}], "comment": 1})");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(unknown_keys_summary(*file),
              "unknown keys (ignored): 2\n"
              "  top level: comment\n"
              "  feeds[0]: wehbook (did you mean webhook?)\n");
    EXPECT_EQ(unknown_keys_summary(FeedsFile{}), "");
}

}  // namespace
}  // namespace tarnwick
