/*
 * Tests record_outcome, which counts consecutive poll failures per feed state key and, at the
 * twentieth in a row, posts one alert quoting the last error and saves state. Failures before that
 * are logged as warnings and kept only in memory. A success resets the streak, and recovery after
 * an alert is logged and saved. Feeds sharing a dedup group share one streak, dry_run saves the
 * alert state without posting, and a failed save is logged without stopping the alert.
 */
#include "cycles/failure_tracking.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "compose/webhook.h"
#include "support/cycle_fixture.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

Result<void> fetch_error() {
    // A context message wraps a timeout cause; the log's error field and the alert show only the
    // context.
    return fail("fetching feed https://example.com/feed", Error("operation timed out"));
}

class FailureTrackingTest : public testing::CycleFixture {
protected:
    FailureTrackingTest() {
        feed.url = "https://example.com/feed";
        feed.label = "Example News";
    }

    void fail_times(int n) {
        // Each call hands record_outcome a failed result, as a failed poll would.
        for (int i = 0; i < n; ++i) record_outcome(feed, state, settings, client, persist(), fetch_error());
    }
    // A default-constructed Result<void> counts as success.
    void succeed() { record_outcome(feed, state, settings, client, persist(), Result<void>{}); }
    const FeedState& fs() const { return state.feeds.at(feed.url); }

    Feed feed;
};

const std::string kAlert =
    "*Example News* has failed 20 polls in a row and is not delivering.\n"
    "Last error: fetching feed https://example.com/feed";

TEST_F(FailureTrackingTest, TwentiethConsecutiveFailurePostsOneAlertAndSaves) {
    fail_times(19);
    EXPECT_EQ(fs().fail_streak, 19u);
    EXPECT_FALSE(fs().failure_alerted);
    EXPECT_TRUE(posts().empty());
    // No state file exists yet, so failures before the alert are not saved.
    EXPECT_FALSE(std::filesystem::exists(settings.state_file));
    auto warnings = logs.with_message("feed poll failed");
    ASSERT_EQ(warnings.size(), 19u);
    EXPECT_EQ(warnings[0].level, LogLevel::Warn);
    EXPECT_EQ(*warnings[0].field("feed"), "Example News");
    EXPECT_EQ(*warnings[0].field("error"), "fetching feed https://example.com/feed");

    fail_times(1);
    auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/hook?key=secret");
    EXPECT_EQ(sent[0].body, webhook_body(kAlert));
    const State loaded = load();
    const FeedState& saved = loaded.feeds.at(feed.url);
    EXPECT_EQ(saved.fail_streak, 20u);
    // The saved failure_alerted flag keeps later failures of the same streak from posting again.
    EXPECT_TRUE(saved.failure_alerted);

    fail_times(5);
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(fs().fail_streak, 25u);
    EXPECT_EQ(logs.count("feed poll failed"), 25u);
    EXPECT_EQ(load().feeds.at(feed.url).fail_streak, 20u);  // later failures wait for the next save
}

TEST_F(FailureTrackingTest, RecoveryAfterTheAlertLogsAndClearsWithoutPosting) {
    fail_times(20);
    ASSERT_EQ(posts().size(), 1u);
    succeed();
    EXPECT_EQ(posts().size(), 1u);
    auto recovered = logs.with_message("feed recovered");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].level, LogLevel::Info);
    EXPECT_EQ(*recovered[0].field("feed"), "Example News");
    // Recovery resets the entry to a default FeedState and saves it.
    EXPECT_EQ(load().feeds.at(feed.url), FeedState{});

    // A new run of failures raises a new alert at its own twentieth.
    fail_times(19);
    EXPECT_EQ(posts().size(), 1u);
    fail_times(1);
    EXPECT_EQ(posts().size(), 2u);
}

TEST_F(FailureTrackingTest, SuccessBeforeTheAlertResetsQuietly) {
    fail_times(5);
    succeed();
    EXPECT_EQ(fs().fail_streak, 0u);
    EXPECT_EQ(logs.count("feed recovered"), 0u);
    EXPECT_EQ(load().feeds.at(feed.url).fail_streak, 0u);
    EXPECT_TRUE(posts().empty());

    // A success with no streak creates the FeedState and writes nothing.
    std::filesystem::remove(settings.state_file);
    Feed fresh = feed;
    fresh.url = "https://example.com/other";
    record_outcome(fresh, state, settings, client, persist(), Result<void>{});
    EXPECT_TRUE(state.feeds.contains(fresh.url));
    EXPECT_FALSE(std::filesystem::exists(settings.state_file));
}

TEST_F(FailureTrackingTest, DryRunWritesTheAlertStateButPostsNothing) {
    settings.dry_run = true;
    // Even under dry_run, reaching the alert writes state, but nothing is posted.
    fail_times(19);
    EXPECT_FALSE(std::filesystem::exists(settings.state_file));
    fail_times(1);
    const State loaded = load();
    const FeedState& saved = loaded.feeds.at(feed.url);
    EXPECT_EQ(saved.fail_streak, 20u);
    EXPECT_TRUE(saved.failure_alerted);
    EXPECT_TRUE(posts().empty());

    // Recovery under DRY_RUN is logged but not written.
    succeed();
    EXPECT_EQ(logs.count("feed recovered"), 1u);
    // The file keeps the alert flag because recovery under dry_run is not saved.
    EXPECT_TRUE(load().feeds.at(feed.url).failure_alerted);
}

TEST_F(FailureTrackingTest, FeedWithoutAnyWebhookStillCountsAndMarksTheAlert) {
    // With neither a default nor a feed webhook, no alert is posted, but the alert is still marked
    // and saved.
    settings.default_webhook.clear();
    fail_times(20);
    EXPECT_TRUE(fs().failure_alerted);
    EXPECT_TRUE(posts().empty());
    EXPECT_TRUE(load().feeds.at(feed.url).failure_alerted);
}

TEST_F(FailureTrackingTest, StreakSaturatesAtTheU32Maximum) {
    // One below the maximum, three failures would overflow, so the count stops at the maximum.
    // With failure_alerted already set, no alert posts.
    state.feeds[feed.url].fail_streak = std::numeric_limits<uint32_t>::max() - 1;
    state.feeds[feed.url].failure_alerted = true;
    fail_times(3);
    EXPECT_EQ(fs().fail_streak, std::numeric_limits<uint32_t>::max());
    EXPECT_TRUE(posts().empty());
    succeed();
    EXPECT_EQ(fs().fail_streak, 0u);
    EXPECT_EQ(logs.count("feed recovered"), 1u);
}

TEST_F(FailureTrackingTest, SaveFailureIsLoggedAndTheAlertStillPosted) {
    // A state file inside a missing directory makes every save fail.
    settings.state_file = dir.file("missing-dir/state.json");
    fail_times(20);
    EXPECT_TRUE(fs().failure_alerted);
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(logs.count("feed poll failed"), 20u);
    auto unsaved = logs.with_message("could not save state");
    ASSERT_EQ(unsaved.size(), 1u);
    EXPECT_EQ(unsaved[0].level, LogLevel::Warn);
    // The warning names the temporary file, which is the step of the save that failed.
    EXPECT_EQ(*unsaved[0].field("error"), "writing temp state file " + settings.state_file + ".tmp");
    EXPECT_NE(unsaved[0].field("cause"), nullptr);

    // Recovery saves too, and says so when it cannot.
    succeed();
    EXPECT_EQ(logs.count("could not save state"), 2u);
    EXPECT_TRUE(persist().end_pass(state));
}

TEST_F(FailureTrackingTest, FeedPollFailedCarriesTheInnermostCause) {
    // The error field shows the outer context, and the cause field shows the innermost error of
    // the nested chain.
    record_outcome(feed, state, settings, client, persist(),
                   fail("fetching feed https://example.com/feed",
                        Error("connecting", Error("Could not resolve host: example.com"))));
    auto lines = logs.with_message("feed poll failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].field("error"), "fetching feed https://example.com/feed");
    EXPECT_EQ(*lines[0].field("cause"), "Could not resolve host: example.com");
}

TEST_F(FailureTrackingTest, FeedsOfOneGroupShareOneStreak) {
    feed.dedup_group = "world";
    Feed other = feed;
    other.url = "https://other.example.org/rss";
    // Alternating failures of the two feeds add to the group's one streak, so together they reach
    // twenty and alert once.
    for (int i = 0; i < 10; ++i) {
        record_outcome(feed, state, settings, client, persist(), fetch_error());
        record_outcome(other, state, settings, client, persist(), fetch_error());
    }
    EXPECT_EQ(state.feeds.at("world").fail_streak, 20u);
    EXPECT_EQ(posts().size(), 1u);
    // A success on either feed resets the shared streak.
    record_outcome(other, state, settings, client, persist(), Result<void>{});
    EXPECT_EQ(state.feeds.at("world").fail_streak, 0u);
}

}  // namespace
}  // namespace tarnwick
