#include "cycles/watchlist_cycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <csignal>
#include <string>

#include "common/interrupt.h"
#include "common/sys.h"
#include "support/cycle_fixture.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;

const char* kFeed =
    R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title><link>http://x/</link>)"
    R"(<item><title>One</title><guid>1</guid></item></channel></rss>)";

class WatchlistCycleTest : public testing::CycleFixture {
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
          }) {
        settings.feeds_file = dir.file("feeds.json");
        set_now_for_tests(kNow);
    }
    ~WatchlistCycleTest() override { set_now_for_tests(std::nullopt); }

    void watchlist(const std::string& entries, const std::string& extra = "") {
        testing::write_file(settings.feeds_file, R"({"feeds": [], "watchlist": [)" + entries + "]" + extra + "}");
    }
    std::string watch(const std::string& label) {
        return R"({"label": ")" + label + R"(", "site": ")" + site.url("/site") + R"("})";
    }
    // The watchlist as a pass hands it over, from one reading of the file.
    void run() {
        Result<FeedsFile> file = parse_feeds_file(testing::read_file(settings.feeds_file));
        ASSERT_TRUE(file.has_value()) << file.error().chain();
        auto [watches, hours] = read_watchlist(*file);
        run_watchlist_cycle(client, settings, watches, hours, state, persist());
    }
    State saved() { return load(); }

    std::atomic<bool> publishing{false};
    std::atomic<bool> interrupt_on_visit{false};
    HttpTestServer site;
};

TEST_F(WatchlistCycleTest, SiteIsCheckedOncePerIntervalAndTheCheckIsSaved) {
    watchlist(watch("Site"));
    run();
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
        run();
        EXPECT_EQ(site.hits("/site") - before, c.checked ? 1u : 0u) << c.name;
    }
}

TEST_F(WatchlistCycleTest, FoundFeedIsAnnouncedOnceToTheDefaultWebhook) {
    publishing = true;
    watchlist(watch("Example"));
    run();
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(posts()[0].body, R"({"text":"*Example now has a feed*\n)" + site.url("/site/feed.xml") +
                                           R"(\nAdd it in the editor to start posting."})");
    EXPECT_EQ(saved().watch.at(site.url("/site")).found, site.url("/site/feed.xml"));

    set_now_for_tests(kNow + 365 * kDay);
    run();
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(logs.count("watched site now publishes a feed"), 1u);
}

TEST_F(WatchlistCycleTest, TwoWatchesOfOneSiteAreCheckedOnce) {
    watchlist(watch("First") + "," + watch("Second"));
    run();
    EXPECT_EQ(site.hits("/site"), 1u);
    EXPECT_EQ(state.watch.size(), 1u);
}

TEST_F(WatchlistCycleTest, RateLimitedAnnouncementIsLoggedAndNotRetried) {
    publishing = true;
    answer({TestResponse{.status = 429, .body = "slow down"}, TestResponse{.status = 429, .body = "slow down"}});
    watchlist(watch("Example"));
    run();
    auto warnings = logs.with_message("could not announce");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("error"), "slow down");
    EXPECT_EQ(*warnings[0].field("site"), site.url("/site"));
    run();
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(WatchlistCycleTest, WithoutDefaultWebhookTheFindIsRecordedSilently) {
    publishing = true;
    settings.default_webhook.clear();
    watchlist(watch("Example"));
    run();
    EXPECT_EQ(logs.count("watched site now publishes a feed"), 1u);
    EXPECT_EQ(logs.count("could not announce"), 0u);
    EXPECT_TRUE(posts().empty());
    EXPECT_TRUE(saved().watch.at(site.url("/site")).found.has_value());
}

TEST_F(WatchlistCycleTest, DryRunLogsTheAnnouncementAndStillSaves) {
    publishing = true;
    settings.dry_run = true;
    watchlist(watch("Example"));
    run();
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(logs.count("DRY_RUN, would announce:\n*Example now has a feed*\n" + site.url("/site/feed.xml") +
                         "\nAdd it in the editor to start posting."),
              1u);
    EXPECT_TRUE(saved().watch.at(site.url("/site")).found.has_value());
}

TEST_F(WatchlistCycleTest, ExtremeIntervalsAndStoredTimesDoNotOverflow) {
    watchlist(watch("Site"), R"(, "watch_interval_hours": 18446744073709551615)");
    state.watch[site.url("/site")].last_checked = std::numeric_limits<int64_t>::min();
    run();
    EXPECT_EQ(site.hits("/site"), 1u);  // infinitely long ago
    run();
    EXPECT_EQ(site.hits("/site"), 1u);
}

TEST_F(WatchlistCycleTest, AnEmptyWatchlistMeansNoRequestAndNoSave) {
    watchlist("");
    run();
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
    run();
    reset_interrupt_for_tests();
    EXPECT_EQ(site.hits("/site"), 1u);
    EXPECT_EQ(logs.count("watched site still has no feed"), 0u);
    // A site never checked has no entry, and the next save writes none.
    EXPECT_FALSE(state.watch.contains(site.url("/site")));
    EXPECT_FALSE(std::filesystem::exists(settings.state_file));
    ASSERT_OK(save_state(state, settings.state_file));
    EXPECT_TRUE(load().watch.empty());

    // A site checked before keeps its entry and its last check.
    state.watch[site.url("/site")].last_checked = kNow - 2 * kDay;
    ASSERT_TRUE(install_interrupt_handler());
    run();
    reset_interrupt_for_tests();
    EXPECT_EQ(state.watch.at(site.url("/site")).last_checked, kNow - 2 * kDay);
}

TEST_F(WatchlistCycleTest, AFailedSaveIsLoggedAndTheRunGoesOn) {
    settings.state_file = dir.file("missing-dir/state.json");
    watchlist(watch("Site"));
    run();
    EXPECT_EQ(logs.count("watched site still has no feed"), 1u);
    auto unsaved = logs.with_message("could not save state");
    ASSERT_EQ(unsaved.size(), 1u);
    EXPECT_EQ(unsaved[0].level, LogLevel::Warn);
    EXPECT_EQ(*unsaved[0].field("error"), "writing temp state file " + settings.state_file + ".tmp");
    EXPECT_EQ(state.watch.at(site.url("/site")).last_checked, kNow);
    EXPECT_TRUE(persist().end_pass(state));
}

}  // namespace
}  // namespace tarnwick
