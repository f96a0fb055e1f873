#include "selection/burst.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/log.h"
#include "common/sys.h"
#include "compose/webhook.h"

namespace tarnwick {

namespace {

// paused_until comes from the state file: any int64 is possible, so the
// arithmetic with now saturates instead of overflowing.
int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t r;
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
    for (uint32_t s = 1; s < strikes && delay < BURST_MAX_DELAY_SECS; ++s) delay *= 2;
    return std::min(delay, BURST_MAX_DELAY_SECS);
}

bool check_burst_pause(const Feed& feed, const std::string& display_name, const State& state) {
    auto it = state.feeds.find(state_key(feed));
    if (it == state.feeds.end() || !it->second.paused_until) return false;
    const int64_t remaining = saturating_sub(*it->second.paused_until, now_unix());
    if (remaining <= 0) return false;
    log_info("burst guard: still holding off", {{"feed", display_name}, {"resumes_in_secs", remaining}});
    return true;
}

Result<void> handle_burst(const Feed& feed, State& state, const Settings& settings, HttpClient& client,
                          const std::vector<NewItem>& kept) {
    const std::string& name = display_name(feed);
    const std::string& webhook = target_webhook(feed, settings.default_webhook);
    const uint64_t cap = burst_cap(feed);
    const size_t count = kept.size();
    FeedState& fs = state.feeds.try_emplace(state_key(feed)).first->second;
    // A state file may hold any u32; at the top the count stays put, which
    // is past the adoption strike anyway.
    const uint32_t strikes = fs.burst_strikes == std::numeric_limits<uint32_t>::max() ? fs.burst_strikes
                                                                                      : fs.burst_strikes + 1;

    if (strikes < BURST_ADOPT_STRIKE) {
        const int64_t delay = burst_delay_secs(strikes);
        fs.burst_strikes = strikes;
        fs.paused_until = saturating_add(now_unix(), delay);
        if (!settings.dry_run) TRY(save_state(state, settings.state_file));
        log_warn("burst guard: holding off, will retry on its own",
                 {{"feed", name}, {"items", count}, {"cap", cap}, {"strikes", strikes}, {"retry_in_secs", delay}});
        if (strikes == 1 && !settings.dry_run && !webhook.empty()) {
            std::string notice = fmt::format(
                "*{}* held back: {} items arrived as new in one cycle (limit {}).\n"
                "Nothing was posted. Retrying automatically, with a longer wait each time; if it keeps up, "
                "the ids are adopted so nothing replays.",
                name, count, cap);
            // A lost notice is harmless: the guard's state already stands.
            (void)post_to_webhook(client, webhook, notice);
        }
        return {};
    }

    for (const NewItem& n : kept) fs.seen.insert(n.key);
    fs.paused_until.reset();
    fs.burst_strikes = 0;
    if (!settings.dry_run) TRY(save_state(state, settings.state_file));
    log_warn("burst persisted; adopted ids without posting", {{"feed", name}, {"adopted", count}});
    if (!settings.dry_run && !webhook.empty()) {
        std::string notice = fmt::format(
            "*{}* kept offering {} items as new, so their ids were adopted without posting. That is what a "
            "publisher changing its item URLs looks like, and it stops old entries replaying. New items "
            "publish from here.",
            name, count);
        (void)post_to_webhook(client, webhook, notice);
    }
    return {};
}

void clear_burst(const std::string& state_key, State& state) {
    auto it = state.feeds.find(state_key);
    if (it == state.feeds.end()) return;
    it->second.burst_strikes = 0;
    it->second.paused_until.reset();
}

}  // namespace tarnwick
