#include "cycles/watchlist_cycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <csignal>
#include <string>

#include "common/interrupt.h"
#include "common/sys.h"
#include "support/http_test_server.h"
#include "support/test_client.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::HttpTestServer;
using testing::LogCapture;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;

const char* kFeed =
    R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title><link>http://x/</link>)"
    R"(<item><title>One</title><guid>1</guid></item></channel></rss>)";

class WatchlistCycleTest : public ::testing::Test {
protected:
    WatchlistCycleTest()
        : site([this](const TestRequest& r) {
              if (interrupt_on_visit) std::raise(SIGINT);
              TestResponse resp;
              if (r.path == "/site/feed.xml" && publishing) {
                  resp.headers = {{"Content-Type", "application/rss+xml"}};
                  resp.body = kFeed;
              } else if (r.path != "/site") {
                  resp.status = 404;
              }
              return resp;
          }),
          sink([this](const TestRequest&) {
              TestResponse resp;
              resp.status = sink_status;
              resp.body = sink_status == 200 ? "{}" : "slow down";
              return resp;
          }),
          client(testing::make_test_client()) {
        settings.feeds_file = dir.file("feeds.json");
        settings.state_file = dir.file("state.json");
        settings.default_webhook = sink.url("/hook?key=K");
        set_now_for_tests(kNow);
    }
    ~WatchlistCycleTest() override { set_now_for_tests(std::nullopt); }

    void watchlist(const std::string& entries, const std::string& extra = "") {
        testing::write_file(settings.feeds_file, R"({"feeds": [], "watchlist": [)" + entries + "]" + extra + "}");
    }
    std::string watch(const std::string& label) {
        return R"({"label": ")" + label + R"(", "site": ")" + site.url("/site") + R"("})";
    }
    State saved() {
        auto s = load_state(settings.state_file, "");
        EXPECT_TRUE(s.has_value());
        return s.value_or(State{});
    }

    TempDir dir;
    std::atomic<bool> publishing{false};
    std::atomic<bool> interrupt_on_visit{false};
    std::atomic<int> sink_status{200};
    HttpTestServer site;
    HttpTestServer sink;
    HttpClient client;
    Settings settings;
    State state;
    LogCapture logs;
};

TEST_F(WatchlistCycleTest, SiteIsCheckedOncePerIntervalAndTheCheckIsSaved) {
    watchlist(watch("Site"));
    run_watchlist_cycle(client, settings, state);
    EXPECT_EQ(logs.count("watched site still has no feed"), 1u);
    EXPECT_EQ(saved().watch.at(site.url("/site")).last_checked, kNow);

    struct Case {
        const char* name;
        int64_t now;
        bool checked;
    } cases[] = {
        {"just before the interval", kNow + kDay - 1, false},
        {"clock set back", kNow - 5 * kDay, false},
        {"exactly one interval later", kNow + kDay, true},
    };
    for (const auto& c : cases) {
        state.watch[site.url("/site")].last_checked = kNow;
        set_now_for_tests(c.now);
        size_t before = site.hits("/site");
        run_watchlist_cycle(client, settings, state);
        EXPECT_EQ(site.hits("/site") - before, c.checked ? 1u : 0u) << c.name;
    }
}

TEST_F(WatchlistCycleTest, FoundFeedIsAnnouncedOnceToTheDefaultWebhook) {
    publishing = true;
    watchlist(watch("Example"));
    run_watchlist_cycle(client, settings, state);
    ASSERT_EQ(sink.requests().size(), 1u);
    EXPECT_EQ(sink.requests()[0].body, R"({"text":"*Example now has a feed*\n)" + site.url("/site/feed.xml") +
                                           R"(\nAdd it in the editor to start posting."})");
    EXPECT_EQ(saved().watch.at(site.url("/site")).found, site.url("/site/feed.xml"));

    set_now_for_tests(kNow + 365 * kDay);
    run_watchlist_cycle(client, settings, state);
    EXPECT_EQ(sink.requests().size(), 1u);
    EXPECT_EQ(logs.count("watched site now publishes a feed"), 1u);
}

TEST_F(WatchlistCycleTest, TwoWatchesOfOneSiteAreCheckedOnce) {
    watchlist(watch("First") + "," + watch("Second"));
    run_watchlist_cycle(client, settings, state);
    EXPECT_EQ(site.hits("/site"), 1u);
    EXPECT_EQ(state.watch.size(), 1u);
}

TEST_F(WatchlistCycleTest, RateLimitedAnnouncementIsLoggedAndNotRetried) {
    publishing = true;
    sink_status = 429;
    watchlist(watch("Example"));
    run_watchlist_cycle(client, settings, state);
    auto warnings = logs.with_message("could not announce");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("error"), "slow down");
    EXPECT_EQ(*warnings[0].field("site"), site.url("/site"));
    run_watchlist_cycle(client, settings, state);
    EXPECT_EQ(sink.requests().size(), 1u);
}

TEST_F(WatchlistCycleTest, WithoutDefaultWebhookTheFindIsRecordedSilently) {
    publishing = true;
    settings.default_webhook.clear();
    watchlist(watch("Example"));
    run_watchlist_cycle(client, settings, state);
    EXPECT_EQ(logs.count("watched site now publishes a feed"), 1u);
    EXPECT_EQ(logs.count("could not announce"), 0u);
    EXPECT_TRUE(sink.requests().empty());
    EXPECT_TRUE(saved().watch.at(site.url("/site")).found.has_value());
}

TEST_F(WatchlistCycleTest, DryRunLogsTheAnnouncementAndStillSaves) {
    publishing = true;
    settings.dry_run = true;
    watchlist(watch("Example"));
    run_watchlist_cycle(client, settings, state);
    EXPECT_TRUE(sink.requests().empty());
    EXPECT_EQ(logs.count("DRY_RUN, would announce:\n*Example now has a feed*\n" + site.url("/site/feed.xml") +
                         "\nAdd it in the editor to start posting."),
              1u);
    EXPECT_TRUE(saved().watch.at(site.url("/site")).found.has_value());
}

TEST_F(WatchlistCycleTest, ExtremeIntervalsAndStoredTimesDoNotOverflow) {
    watchlist(watch("Site"), R"(, "watch_interval_hours": 18446744073709551615)");
    state.watch[site.url("/site")].last_checked = std::numeric_limits<int64_t>::min();
    run_watchlist_cycle(client, settings, state);
    EXPECT_EQ(site.hits("/site"), 1u);  // infinitely long ago
    run_watchlist_cycle(client, settings, state);
    EXPECT_EQ(site.hits("/site"), 1u);
}

TEST_F(WatchlistCycleTest, BrokenFeedsFileMeansNoWatchlistAndNoSave) {
    testing::write_file(settings.feeds_file, "{");
    run_watchlist_cycle(client, settings, state);
    EXPECT_TRUE(logs.events().empty());
    EXPECT_FALSE(std::filesystem::exists(settings.state_file));
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

TEST_F(WatchlistCycleTest, ChecksCutShortByCtrlCAreNotRecorded) {
    ASSERT_TRUE(install_interrupt_handler());
    reset_interrupt_for_tests();
    watchlist(watch("Site"));
    interrupt_on_visit = true;
    run_watchlist_cycle(client, settings, state);
    reset_interrupt_for_tests();
    EXPECT_EQ(site.hits("/site"), 1u);
    EXPECT_EQ(logs.count("watched site still has no feed"), 0u);
    EXPECT_EQ(state.watch[site.url("/site")].last_checked, 0);
    EXPECT_FALSE(std::filesystem::exists(settings.state_file));
}

}  // namespace
}  // namespace tarnwick
