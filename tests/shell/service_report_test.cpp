// What the service reports about itself: the --check summary and the status
// line handed to systemd after each pass.
#include <gtest/gtest.h>

#include "shell/check.h"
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

}  // namespace
}  // namespace tarnwick
