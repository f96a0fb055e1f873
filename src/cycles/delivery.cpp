/*
 * Derives what goes with a post into Google Chat and posts notices about a feed under its room's
 * pacing. Thread keys and requestIds are hashed from stable inputs, so a restart yields the same
 * ones. post_notice checks the room's hold, waits for a free slot, posts, then records the post
 * and any quota hold, so later posts into the same room see them.
 */
#include "cycles/delivery.h"

#include "common/log.h"
#include "common/sha256.h"
#include "common/sys.h"
#include "selection/keys.h"

namespace tarnwick {

namespace {

constexpr std::string_view kFeedThread = "feed";

}  // namespace

std::string feed_thread_key(const Feed& feed) {
    if (!feed.thread || feed.thread->empty()) return {};
    if (*feed.thread != kFeedThread) return *feed.thread;
    // Hashing the state key rather than the label keeps the key unchanged when the label changes;
    // 32 hex characters follow the prefix.
    return "tarnwick-feed-" + sha256_hex(state_key(feed)).substr(0, 32);
}

std::string entry_request_id(std::string_view state_key, std::string_view item_key) {
    // The length in front keeps ("ab", "c") apart from ("a", "bc").
    std::string joined = std::to_string(state_key.size());
    // ("ab", "c") joins as "2:abc", ("a", "bc") as "1:abc".
    joined += ':';
    joined += state_key;
    joined += item_key;
    // 60 hex characters plus the three-character prefix make the 63 characters.
    return "tw-" + sha256_hex(joined).substr(0, 60);
}

PostOptions entry_post_options(const Feed& feed, const Settings& settings, std::string_view item_key) {
    PostOptions options{.thread_key = feed_thread_key(feed)};
    if (settings.idempotent_posts) options.request_id = entry_request_id(state_key(feed), item_key);
    return options;
}

PostOptions notice_post_options(const Feed& feed) { return PostOptions{.thread_key = feed_thread_key(feed)}; }

bool wait_for_room(HttpClient& client, RoomPacing& rooms, const std::string& room) {
    for (;;) {
        std::chrono::milliseconds wait = rooms.wait_before_post(room, RoomPacing::Clock::now());
        // Zero or less: the room takes a post now, uninterrupted.
        if (wait.count() <= 0) return false;
        // The pacing is asked again after each wait, since the slot may still be taken.
        if (client.wait(wait)) return true;
    }
}

void post_notice(HttpClient& client, RoomPacing* rooms, const Feed& feed, const std::string& webhook,
                 const std::string& text) {
    if (rooms == nullptr) {
        (void)post_to_webhook(client, webhook, text, notice_post_options(feed));
        return;
    }
    const std::string room = webhook_room(webhook);
    if (rooms->held(room, now_unix())) {
        log_debug("notice not posted: room held after Google Chat quota", {{"feed", display_name(feed)}});
        return;
    }
    if (wait_for_room(client, *rooms, room)) return;
    PostOutcome outcome = post_to_webhook(client, webhook, text, notice_post_options(feed));
    // Recorded whatever the outcome, so pacing counts every attempt.
    rooms->record_post(room, RoomPacing::Clock::now());
    if (const auto* limited = std::get_if<RateLimited>(&outcome)) rooms->hold(room, limited->retry_at);
}

}  // namespace tarnwick
