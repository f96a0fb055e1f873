/*
 * Turns a feed's burst history in the state into decisions without writing the state, except in
 * clear_burst. burst_pause_remaining reads the stored paused_until for the feed's state key, and
 * check_burst_pause logs while that pause lasts. decide_burst counts one more strike than the
 * state holds. Before BURST_ADOPT_STRIKE it returns a hold with a doubling delay; from then on it
 * returns an adoption of every kept key. The saturating helpers keep arithmetic on stored times
 * from wrapping.
 */
#include "selection/burst.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/log.h"
#include "common/sys.h"

namespace tarnwick {

namespace {

// paused_until comes from the state file: any int64 is possible, so the
// arithmetic with now saturates instead of overflowing.
int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t r;
    // On overflow the true result lies past the range on the side given by b's sign: subtracting a
    // negative b overflows upward. For example, saturating_sub(INT64_MIN, 1) gives INT64_MIN.
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

int64_t saturating_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

}  // namespace

uint64_t burst_cap(const Feed& feed) { return feed.max_burst.value_or(DEFAULT_MAX_BURST); }

int64_t burst_delay_secs(uint32_t strikes) {
    int64_t delay = BURST_BASE_DELAY_SECS;
    // Doubling stops once the cap is reached, so even a huge strike count loops at most six times.
    // Strike 1 gives 30, strike 6 gives 960, and strike 7 computes 1920, which is clamped to 1800.
    for (uint32_t s = 1; s < strikes && delay < BURST_MAX_DELAY_SECS; ++s) delay *= 2;
    return std::min(delay, BURST_MAX_DELAY_SECS);
}

std::optional<int64_t> burst_pause_remaining(const Feed& feed, const State& state, int64_t now) {
    auto it = state.feeds.find(state_key(feed));
    if (it == state.feeds.end() || !it->second.paused_until) return std::nullopt;
    const int64_t remaining = saturating_sub(*it->second.paused_until, now);
    // A pause that ends exactly at now, or earlier, counts as not paused.
    if (remaining <= 0) return std::nullopt;
    return remaining;
}

bool check_burst_pause(const Feed& feed, const std::string& display_name, const State& state) {
    std::optional<int64_t> remaining = burst_pause_remaining(feed, state, now_unix());
    if (!remaining) return false;
    log_info("burst guard: still holding off", {{"feed", display_name}, {"resumes_in_secs", *remaining}});
    return true;
}

BurstDecision decide_burst(const Feed& feed, const State& state, const std::vector<NewItem>& kept, int64_t now) {
    const std::string& name = display_name(feed);
    const size_t count = kept.size();
    auto it = state.feeds.find(state_key(feed));
    // A feed with no FeedState yet has had no strikes.
    const uint32_t before = it == state.feeds.end() ? 0 : it->second.burst_strikes;
    // A state file may hold any u32; at the top the count stays put, which
    // is past the adoption strike anyway.
    const uint32_t strikes = before == std::numeric_limits<uint32_t>::max() ? before : before + 1;

    // Strikes 1 to 7 hold the feed, and only the eighth consecutive burst adopts.
    if (strikes < BURST_ADOPT_STRIKE) {
        BurstHold hold;
        hold.strikes = strikes;
        hold.delay_secs = burst_delay_secs(strikes);
        hold.paused_until = saturating_add(now, hold.delay_secs);
        // Only the first hold carries a notice, so retries with longer waits post nothing.
        if (strikes == 1)
            hold.notice = fmt::format(
                "*{}* held back: {} items arrived as new in one cycle (limit {}).\n"
                "Nothing was posted. Retrying automatically, with a longer wait each time; if it keeps up, "
                "the ids are adopted so nothing replays.",
                name, count, burst_cap(feed));
        return hold;
    }

    // The keys of all kept items are collected in their order; recording them and clearing strikes
    // is left to the caller.
    BurstAdopt adopt;
    adopt.keys.reserve(count);
    for (const NewItem& n : kept) adopt.keys.push_back(n.key);
    adopt.notice = fmt::format(
        "*{}* kept offering {} items as new, so their ids were adopted without posting. That is what a "
        "publisher changing its item URLs looks like, and it stops old entries replaying. New items "
        "publish from here.",
        name, count);
    return adopt;
}

void clear_burst(const std::string& state_key, State& state) {
    auto it = state.feeds.find(state_key);
    if (it == state.feeds.end()) return;
    // When there is nothing to forget, it returns before note_change so the state is not marked
    // changed.
    if (it->second.burst_strikes == 0 && !it->second.paused_until) return;
    it->second.burst_strikes = 0;
    it->second.paused_until.reset();
    state.note_change();
}

}  // namespace tarnwick
