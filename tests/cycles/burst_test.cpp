/*
 * Tests the burst guard. When a feed offers more new items in one cycle than its limit,
 * decide_burst and handle_burst hold the feed off with a doubling pause and count strikes in its
 * FeedState. A notice is posted on the first strike, and on the eighth consecutive burst the item
 * ids are adopted into seen without posting. check_burst_pause compares the stored pause with the
 * test clock, and clear_burst resets strikes and pause in memory. CycleFixture supplies state,
 * settings, client, persister, log capture and webhook sink, and each test fixes the clock with
 * set_now_for_tests.
 */
#include "cycles/feed_cycle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/sys.h"
#include "compose/webhook.h"
#include "selection/burst.h"
#include "support/cycle_fixture.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

constexpr int64_t kNow = 1767960000;

class BurstTest : public testing::CycleFixture {
protected:
    BurstTest() {
        set_now_for_tests(kNow);
        feed.url = "https://example.com/feed";
        feed.label = "Example News";
    }
    // Clearing the test clock on teardown keeps the fixed time from leaking into later tests.
    ~BurstTest() override { set_now_for_tests(std::nullopt); }

    // Items have empty bodies and keys "/post/0" through "/post/n-1"; the tests only need distinct
    // keys to count and to look up in seen.
    static std::vector<NewItem> kept_items(int n) {
        std::vector<NewItem> kept;
        for (int i = 0; i < n; ++i) kept.push_back(NewItem{Item{}, "/post/" + std::to_string(i)});
        return kept;
    }
    // The guard's decision at the test clock, acted on.
    Result<void> hold(const Feed& f, const std::vector<NewItem>& kept) {
        // decide_burst judges the kept items against the stored strikes at the test clock;
        // handle_burst applies that decision, which may save state, post a notice and log, using
        // kept.size() as the item count.
        return handle_burst(f, state, settings, client, persist(), kept.size(), decide_burst(f, state, kept, now_unix()));
    }
    // Against the limit of 12 reported in the logs, 13 items is one over the cap and so triggers
    // the guard.
    Result<void> burst(const Feed& f, int n) { return hold(f, kept_items(n)); }

    Feed feed;
};

// Notices are compared byte for byte through webhook_body, so any change to the notice wording
// must be mirrored here.
const std::string kHeldBack =
    "*Example News* held back: 13 items arrived as new in one cycle (limit 12).\n"
    "Nothing was posted. Retrying automatically, with a longer wait each time; if it keeps up, the ids are "
    "adopted so nothing replays.";
const std::string kAdopted =
    "*Example News* kept offering 13 items as new, so their ids were adopted without posting. That is what a "
    "publisher changing its item URLs looks like, and it stops old entries replaying. New items publish from "
    "here.";

TEST_F(BurstTest, EightConsecutiveBurstsHoldOffSevenTimesThenAdopt) {
    const auto kept = kept_items(13);
    // Delays start at 30 seconds and double with each strike, 30 times 2 to the power strike-1,
    // until the seventh would be 1920 and is capped at 1800.
    const int64_t want_delays[] = {30, 60, 120, 240, 480, 960, 1800};
    int64_t now = kNow;
    for (uint32_t strike = 1; strike <= 7; ++strike) {
        set_now_for_tests(now);
        ASSERT_OK(hold(feed, kept));
        const int64_t delay = want_delays[strike - 1];

        // Reloading from disk shows each hold-off was saved and not only changed in memory; seen
        // stays empty because nothing is posted or adopted while holding.
        State saved = load();
        const FeedState& fs = saved.feeds.at(feed.url);
        EXPECT_EQ(fs.burst_strikes, strike);
        EXPECT_EQ(fs.paused_until, now + delay) << "strike " << strike;
        EXPECT_TRUE(fs.seen.empty());

        // with_message returns every matching line logged so far, so after each hold its size
        // equals the strike number.
        auto lines = logs.with_message("burst guard: holding off, will retry on its own");
        ASSERT_EQ(lines.size(), strike);
        const LogEvent& line = lines.back();
        EXPECT_EQ(line.level, LogLevel::Warn);
        EXPECT_EQ(*line.field("feed"), "Example News");
        EXPECT_EQ(*line.field("items"), "13");
        EXPECT_EQ(*line.field("cap"), "12");
        EXPECT_EQ(*line.field("strikes"), std::to_string(strike));
        EXPECT_EQ(*line.field("retry_in_secs"), std::to_string(delay));

        // Still paused one second before the pause runs out, not at its end.
        set_now_for_tests(now + delay - 1);
        EXPECT_TRUE(check_burst_pause(feed, "Example News", state));
        auto held = logs.with_message("burst guard: still holding off");
        ASSERT_FALSE(held.empty());
        // Remaining time is the pause end minus now, so one second before the end it reports 1.
        EXPECT_EQ(*held.back().field("resumes_in_secs"), "1");
        now += delay;
        set_now_for_tests(now);
        // At exactly paused_until the feed is no longer paused; the extreme-values test checks the
        // same boundary.
        EXPECT_FALSE(check_burst_pause(feed, "Example News", state));
    }
    // One notice so far: the held-back notice of the first strike.
    auto sent = posts();
    // Only strike 1 posts a notice, and strikes 2 to 7 hold silently.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/hook?key=secret");
    EXPECT_EQ(sent[0].body, webhook_body(kHeldBack));

    // With strikes at 7, this eighth burst adopts: strikes and pause are reset, and all 13 keys
    // enter seen so these items do not replay.
    ASSERT_OK(hold(feed, kept));
    State saved = load();
    const FeedState& fs = saved.feeds.at(feed.url);
    EXPECT_EQ(fs.burst_strikes, 0u);
    EXPECT_EQ(fs.paused_until, std::nullopt);
    EXPECT_EQ(fs.seen.size(), 13u);
    EXPECT_TRUE(fs.seen.contains("/post/12"));
    auto adopted = logs.with_message("burst persisted; adopted ids without posting");
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(adopted[0].level, LogLevel::Warn);
    EXPECT_EQ(*adopted[0].field("feed"), "Example News");
    EXPECT_EQ(*adopted[0].field("adopted"), "13");
    sent = posts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body, webhook_body(kAdopted));
    EXPECT_FALSE(check_burst_pause(feed, "Example News", state));
    // No logged field may contain the webhook URL's key value.
    for (const LogEvent& e : logs.events())
        for (const LogField& f : e.fields) EXPECT_EQ(f.value.find("secret"), std::string::npos) << e.message;
}

TEST_F(BurstTest, SaveFailureEndsWithTheSaveErrorAndPostsNothing) {
    // Pointing the state file into a directory that does not exist makes every save fail.
    settings.state_file = dir.file("missing-dir/state.json");
    auto r = burst(feed, 13);
    ASSERT_FALSE(r.has_value());
    // A direct save fails with the same message, so handle_burst hands back the save error as its
    // result.
    auto direct = save_state(state, settings.state_file);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(r.error().message(), direct.error().message());
    // Nothing is posted or logged when the save fails, so the notice and the warning come only
    // after a successful save.
    EXPECT_TRUE(posts().empty());
    EXPECT_TRUE(logs.events().empty());
    // The hold-off stands in memory for the next save.
    EXPECT_EQ(state.feeds.at(feed.url).burst_strikes, 1u);
    EXPECT_EQ(state.feeds.at(feed.url).paused_until, kNow + 30);

    // Forcing strikes to 7 makes the next burst adopt; with the save failing, the ids still join
    // seen in memory, but the adoption is neither posted nor logged.
    state.feeds.at(feed.url).burst_strikes = 7;
    r = burst(feed, 13);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(logs.count("burst persisted; adopted ids without posting"), 0u);
    EXPECT_EQ(state.feeds.at(feed.url).seen.size(), 13u);
}

TEST_F(BurstTest, DryRunChangesMemoryOnlyAndPostsNoNotice) {
    // Under dry_run all eight bursts run their full course in memory: seven hold-offs and one
    // adoption are logged, but no state file is written and no notice is posted.
    settings.dry_run = true;
    for (int i = 0; i < 8; ++i) ASSERT_OK(burst(feed, 13));
    EXPECT_FALSE(std::filesystem::exists(settings.state_file));
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(logs.count("burst guard: holding off, will retry on its own"), 7u);
    EXPECT_EQ(logs.count("burst persisted; adopted ids without posting"), 1u);
    EXPECT_EQ(state.feeds.at(feed.url).seen.size(), 13u);
    EXPECT_EQ(state.feeds.at(feed.url).burst_strikes, 0u);
}

TEST_F(BurstTest, FeedWithEmptyWebhookGetsNoNoticeEvenWithADefault) {
    // An empty webhook on the feed suppresses the notice even though the fixture's settings carry
    // a default webhook; the strike is still saved.
    feed.webhook = "";
    ASSERT_OK(burst(feed, 13));
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(load().feeds.at(feed.url).burst_strikes, 1u);
}

TEST_F(BurstTest, ANoticeThatCannotBePostedIsIgnored) {
    // The server answers 500 to every request. The single request shows the notice is tried once,
    // and the only log lines are the hold-off warnings, so a failed notice adds no log line.
    HttpTestServer failing([](const TestRequest&) { return TestResponse{.status = 500, .body = "down"}; });
    feed.webhook = failing.url("/hook");
    EXPECT_OK(burst(feed, 13));
    EXPECT_EQ(failing.requests().size(), 1u);
    for (const LogEvent& e : logs.events())
        EXPECT_EQ(e.message, "burst guard: holding off, will retry on its own");
}

TEST_F(BurstTest, GroupFeedsShareOnePauseAndStrikeCount) {
    // Feeds sharing a dedup_group keep their burst state under the group name, so a burst on one
    // pauses the other and their strikes add up.
    feed.dedup_group = "world";
    Feed other = feed;
    other.url = "https://other.example.org/rss";
    ASSERT_OK(burst(feed, 13));
    EXPECT_TRUE(check_burst_pause(other, "Other", state));
    ASSERT_OK(burst(other, 13));
    EXPECT_EQ(state.feeds.at("world").burst_strikes, 2u);
    EXPECT_EQ(state.feeds.size(), 1u);
}

TEST_F(BurstTest, ClearBurstForgetsStrikesAndPauseInMemory) {
    ASSERT_OK(burst(feed, 13));
    ASSERT_OK(burst(feed, 13));
    // clear_burst only touches memory, so the saved file still holds two strikes; clearing an
    // unknown key adds no entry.
    clear_burst(feed.url, state);
    EXPECT_EQ(state.feeds.at(feed.url).burst_strikes, 0u);
    EXPECT_EQ(state.feeds.at(feed.url).paused_until, std::nullopt);
    EXPECT_EQ(load().feeds.at(feed.url).burst_strikes, 2u);  // nothing saved here
    clear_burst("no such key", state);
    EXPECT_EQ(state.feeds.size(), 1u);

    // A burst after the reset starts again at strike 1, with its notice.
    ASSERT_OK(burst(feed, 13));
    EXPECT_EQ(state.feeds.at(feed.url).burst_strikes, 1u);
    // Two posts: the first strike's notice before the clear and the new one after it.
    EXPECT_EQ(posts().size(), 2u);
}

TEST_F(BurstTest, ExtremeStateValuesNeitherOverflowNorPauseWrongly) {
    // A strike count at the u32 maximum adopts instead of wrapping to 0.
    state.feeds[feed.url].burst_strikes = std::numeric_limits<uint32_t>::max();
    ASSERT_OK(burst(feed, 13));
    EXPECT_EQ(state.feeds.at(feed.url).burst_strikes, 0u);
    EXPECT_EQ(state.feeds.at(feed.url).seen.size(), 13u);

    // Each case sets a stored pause end and a clock, then checks the pause verdict and, when
    // paused, the remaining seconds that are logged.
    struct Case {
        const char* name;
        int64_t paused_until;
        int64_t now;
        bool want_paused;
        const char* want_remaining;
    };
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // In the far-ahead case the true remaining time, kMax minus kMin, does not fit in int64, so
    // the expected value is clamped to kMax.
    const Case cases[] = {
        {"pause long past at the latest now", kMin, kMax, false, nullptr},
        {"pause far ahead at the earliest now", kMax, kMin, true, "9223372036854775807"},
        {"pause ending exactly now", kNow, kNow, false, nullptr},
    };
    for (const Case& c : cases) {
        // Counting matching lines before each case isolates the lines that this case adds.
        const size_t before = logs.count("burst guard: still holding off");
        state.feeds[feed.url].paused_until = c.paused_until;
        set_now_for_tests(c.now);
        EXPECT_EQ(check_burst_pause(feed, "Example News", state), c.want_paused) << c.name;
        auto held = logs.with_message("burst guard: still holding off");
        ASSERT_EQ(held.size() - before, c.want_paused ? 1u : 0u) << c.name;
        if (c.want_paused) {
            EXPECT_EQ(*held.back().field("resumes_in_secs"), c.want_remaining) << c.name;
        }
    }

    // A hold-off at the end of time saturates the pause.
    state.feeds[feed.url] = FeedState{};
    // Five seconds before the int64 maximum, adding the 30-second first delay would overflow, so
    // the pause saturates at the maximum.
    set_now_for_tests(kMax - 5);
    ASSERT_OK(burst(feed, 13));
    EXPECT_EQ(state.feeds.at(feed.url).paused_until, kMax);

    // The delay for any strike count, even the u32 maximum, stays at the 1800-second cap.
    EXPECT_EQ(burst_delay_secs(std::numeric_limits<uint32_t>::max()), 1800);
}

}  // namespace
}  // namespace tarnwick
