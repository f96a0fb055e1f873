/*
 * Checks decide_burst. When a cycle offers too many items as new, it uses the feed's strike count
 * in State to choose a BurstHold: a pause that doubles per strike, with a notice only on the
 * first. Once strikes reach seven it chooses a BurstAdopt instead, which takes the keys without
 * posting. The decisions only report, and the tests confirm that State is left unchanged.
 * burst_pause_remaining and check_burst_pause read a feed's pause without adding an entry for it.
 */
#include "selection/burst.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace tarnwick {
namespace {

constexpr int64_t kNow = 1767960000;

// The items are empty and only their keys differ; the tests look only at the count and the keys.
std::vector<NewItem> kept_items(int n) {
    std::vector<NewItem> kept;
    for (int i = 0; i < n; ++i) kept.push_back(NewItem{Item{}, "/post/" + std::to_string(i)});
    return kept;
}

Feed example_feed() {
    Feed feed;
    feed.url = "https://example.com/feed";
    feed.label = "Example News";
    return feed;
}

TEST(DecideBurst, HoldsOffSevenTimesWithDoublingPausesThenAdopts) {
    const Feed feed = example_feed();
    State state;
    // Doubling from 30 s and capped at 1800, since 960 doubled would be 1920.
    const int64_t want_delays[] = {30, 60, 120, 240, 480, 960, 1800};
    for (uint32_t before = 0; before < 7; ++before) {
        state.feeds[feed.url].burst_strikes = before;
        // 13 items is enough to count as a burst under the default max_burst.
        const BurstDecision d = decide_burst(feed, state, kept_items(13), kNow);
        const auto* hold = std::get_if<BurstHold>(&d);
        ASSERT_NE(hold, nullptr) << "strikes before " << before;
        EXPECT_EQ(hold->strikes, before + 1);
        EXPECT_EQ(hold->delay_secs, want_delays[before]);
        EXPECT_EQ(hold->paused_until, kNow + want_delays[before]);
        // Only the first strike tells the room.
        EXPECT_EQ(hold->notice.has_value(), before == 0);
    }
    state.feeds[feed.url].burst_strikes = 7;
    const BurstDecision d = decide_burst(feed, state, kept_items(13), kNow);
    const auto* adopt = std::get_if<BurstAdopt>(&d);
    ASSERT_NE(adopt, nullptr);
    EXPECT_EQ(adopt->keys.size(), 13u);
    EXPECT_EQ(adopt->keys.front(), "/post/0");
    // Deciding changes nothing.
    EXPECT_EQ(state.feeds.at(feed.url).burst_strikes, 7u);
    EXPECT_TRUE(state.feeds.at(feed.url).seen.empty());
}

TEST(DecideBurst, NoticesNameTheFeedTheCountAndTheCap) {
    Feed feed = example_feed();
    // With a limit of 4, nine items count as a burst, and both numbers appear in the notice.
    feed.max_burst = 4;
    State state;
    const BurstDecision hold = decide_burst(feed, state, kept_items(9), kNow);
    EXPECT_EQ(*std::get<BurstHold>(hold).notice,
              "*Example News* held back: 9 items arrived as new in one cycle (limit 4).\n"
              "Nothing was posted. Retrying automatically, with a longer wait each time; if it keeps up, the ids "
              "are adopted so nothing replays.");
    state.feeds[feed.url].burst_strikes = 7;
    const BurstDecision adopt = decide_burst(feed, state, kept_items(9), kNow);
    EXPECT_EQ(std::get<BurstAdopt>(adopt).notice,
              "*Example News* kept offering 9 items as new, so their ids were adopted without posting. That is "
              "what a publisher changing its item URLs looks like, and it stops old entries replaying. New items "
              "publish from here.");
}

TEST(DecideBurst, ExtremeStrikesAndTimesNeitherWrapNorOverflow) {
    const Feed feed = example_feed();
    State state;
    // At the largest strike count the decision must still be adopt, not wrap back to holding.
    state.feeds[feed.url].burst_strikes = std::numeric_limits<uint32_t>::max();
    EXPECT_TRUE(std::holds_alternative<BurstAdopt>(decide_burst(feed, state, kept_items(13), kNow)));

    state.feeds[feed.url].burst_strikes = 0;
    // now + 30 would pass the int64 maximum, so paused_until saturates there.
    const BurstDecision d = decide_burst(feed, state, kept_items(13), std::numeric_limits<int64_t>::max() - 5);
    EXPECT_EQ(std::get<BurstHold>(d).paused_until, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(burst_delay_secs(std::numeric_limits<uint32_t>::max()), 1800);
}

TEST(BurstPause, RemainingTimeIsLookedUpWithoutCreatingAFeedState) {
    const Feed feed = example_feed();
    State state;
    // The later check that feeds stays empty shows that these lookups do not insert a FeedState.
    EXPECT_EQ(burst_pause_remaining(feed, state, kNow), std::nullopt);
    EXPECT_FALSE(check_burst_pause(feed, feed.url, state));
    EXPECT_TRUE(state.feeds.empty());

    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* name;
        int64_t paused_until;
        int64_t now;
        std::optional<int64_t> want;
    } cases[] = {
        {"one second left", kNow + 1, kNow, 1},
        {"ending exactly now", kNow, kNow, std::nullopt},
        {"long past at the latest now", kMin, kMax, std::nullopt},
        {"far ahead at the earliest now", kMax, kMin, kMax},
    };
    // Remaining time is paused_until minus now when that is positive, else nothing. kMax - kMin
    // would overflow, and the expected kMax shows that the result saturates.
    for (const Case& c : cases) {
        // operator[] creates the entry, so the lookup has a pause to find.
        state.feeds[feed.url].paused_until = c.paused_until;
        EXPECT_EQ(burst_pause_remaining(feed, state, c.now), c.want) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick
