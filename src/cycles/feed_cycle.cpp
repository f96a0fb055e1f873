#include "cycles/feed_cycle.h"

#include <algorithm>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "common/interrupt.h"
#include "common/log.h"
#include "common/sys.h"
#include "common/text.h"
#include "compose/message.h"
#include "compose/webhook.h"
#include "cycles/failure_tracking.h"
#include "retrieval/fetch.h"
#include "retrieval/page_watch.h"
#include "selection/burst.h"
#include "selection/filters.h"
#include "selection/keys.h"

namespace tarnwick {

namespace {

constexpr size_t kQuotaDetailChars = 80;

// The quota answer's body as one short line for the log.
std::string quota_detail(std::string_view body) {
    std::string flat(body);
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    flat.resize(utf8_prefix_bytes(flat, kQuotaDetailChars));
    return sanitize_utf8(flat);
}

Result<Channel> retrieve(const Feed& feed, HttpClient& client) {
    if (feed.page_watch) return fetch_page_watch(client, feed.url, *feed.page_watch);
    return fetch_feed(client, feed.url);
}

}  // namespace

Result<void> process_feed(const Feed& feed, State& state, const Settings& settings, HttpClient& client) {
    const std::string& name = display_name(feed);
    if (check_burst_pause(feed, name, state)) return {};

    Channel channel = TRY(retrieve(feed, client));

    if (TRY(first_sight(feed, state, channel.items, settings)) == FirstSight::Done) return {};

    const std::string& key = state_key(feed);
    // first_sight created the entry; std::map references stay valid across inserts.
    FeedState& feed_state = state.feeds[key];

    FilterResult split = apply_filters(feed, find_new_items(feed, channel.items, feed_state.seen), now_unix());
    if (!split.filtered.empty()) {
        for (const NewItem& n : split.filtered) feed_state.seen.insert(n.key);
        TRY(save_state(state, settings.state_file));
        log_info("items skipped by feed filters", {{"feed", name}, {"filtered", split.filtered.size()}});
    }

    // Feeds list their newest entry first; the room should read oldest first.
    std::vector<NewItem>& kept = split.kept;
    std::reverse(kept.begin(), kept.end());
    if (kept.empty()) {
        log_info("no new items", {{"feed", name}});
        return {};
    }

    uint64_t cap = feed.max_burst.value_or(DEFAULT_MAX_BURST);
    if (kept.size() > cap) return handle_burst(feed, state, settings, client, kept);

    clear_burst(key, state);
    log_info("found new items", {{"feed", name}, {"count", kept.size()}});

    const std::string& webhook = target_webhook(feed, settings.default_webhook);
    if (!settings.dry_run && webhook.empty()) {
        log_warn("no webhook for this feed (no override, no default); skipping", {{"feed", name}});
        return {};
    }

    for (const NewItem& n : kept) {
        if (interrupt_requested()) return {};
        std::string text = compose_message(n.item, feed);
        if (settings.dry_run) {
            log_info("DRY_RUN, would post:\n" + text, {{"feed", name}, {"key", n.key}});
            continue;
        }
        PostOutcome outcome = post_to_webhook(client, webhook, text);
        if (std::holds_alternative<Delivered>(outcome)) {
            log_info("posted", {{"feed", name}, {"title", n.item.title.value_or("")}});
            feed_state.seen.insert(n.key);
            TRY(save_state(state, settings.state_file));
            // An interrupted pause ends the feed's posting; the poll loop
            // then shuts down at its wait.
            if (sleep_interruptible(settings.post_interval)) return {};
        } else if (const auto* limited = std::get_if<RateLimited>(&outcome)) {
            log_warn(fmt::format("Google Chat quota reached ({}); pausing until next cycle", quota_detail(limited->body)),
                     {{"feed", name}});
            return {};
        } else {
            const auto& failed = std::get<Failed>(outcome);
            log_error("post failed; will retry", {{"feed", name}, {"key", n.key}, {"error", failed.error.message()}});
        }
    }
    return {};
}

void run_feed_cycle(const std::vector<Feed>& feeds, State& state, const Settings& settings, HttpClient& client) {
    for (const Feed& feed : feeds) {
        if (!feed.enabled) continue;
        if (interrupt_requested()) return;
        Result<void> result = process_feed(feed, state, settings, client);
        // A fetch cut short by Ctrl-C is not the feed's failure: leave its
        // streak alone and stop the pass.
        if (!result && interrupt_requested()) return;
        record_outcome(feed, state, settings, client, result);
    }
}

}  // namespace tarnwick
