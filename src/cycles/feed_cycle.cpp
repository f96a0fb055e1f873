#include "cycles/feed_cycle.h"

#include <algorithm>
#include <functional>
#include <optional>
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
#include "retrieval/fetch_window.h"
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

// The feed's document as read from its answer; nullopt: not modified since
// the validators sent.
using Retrieved = Result<std::optional<Channel>>;
using Retriever = std::function<HttpAnswer(const HttpRequest&)>;

Retrieved read_answer(const Feed& feed, HttpAnswer answer, bool conditional) {
    if (conditional && not_modified(answer)) return std::optional<Channel>();
    if (feed.page_watch) {
        std::string page = TRY(read_page_answer(feed.url, std::move(answer)));
        return std::optional<Channel>(watch_page(feed.url, page, *feed.page_watch));
    }
    return std::optional<Channel>(TRY(read_feed_answer(feed.url, std::move(answer))));
}

// Whether the feed's pause is running, without the hold-off log line.
bool paused_now(const Feed& feed, const State& state) {
    auto it = state.feeds.find(state_key(feed));
    return it != state.feeds.end() && it->second.paused_until && *it->second.paused_until > now_unix();
}

// Nothing of this document left for a later pass: every keyed entry
// recorded as seen and no hold on the feed.
bool nothing_pending(const Feed& feed, const State& state, const std::vector<std::string>& keys) {
    auto it = state.feeds.find(state_key(feed));
    if (it == state.feeds.end()) return keys.empty();
    const FeedState& fs = it->second;
    if (fs.paused_until) return false;
    return std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return fs.seen.contains(k); });
}

Result<void> process_channel(const Feed& feed, State& state, const Settings& settings, HttpClient& client,
                             Channel channel);

// One feed from its pause check on. request_validators: what to send;
// the answer comes from fetch. On a processed document, *keys receives its
// entries' keys and *validators the answer's.
Result<void> process_with(const Feed& feed, State& state, const Settings& settings, HttpClient& client,
                          const Validators& request_validators, const Retriever& fetch,
                          std::vector<std::string>* keys, std::optional<Validators>* validators) {
    const std::string& name = display_name(feed);
    if (check_burst_pause(feed, name, state)) return {};

    HttpAnswer answer = fetch(fetch_request(feed.url, request_validators));
    Validators got = answer ? validators_of(*answer) : Validators{};
    std::optional<Channel> channel = TRY(read_answer(feed, std::move(answer), !request_validators.empty()));
    if (!channel) {
        // The document processed last time, which left nothing pending.
        log_info("no new items", {{"feed", name}});
        return {};
    }
    if (keys != nullptr) {
        for (const Item& item : channel->items)
            if (auto key = item_key(feed, item)) keys->push_back(std::move(*key));
    }
    if (validators != nullptr) *validators = std::move(got);
    return process_channel(feed, state, settings, client, std::move(*channel));
}

Result<void> process_channel(const Feed& feed, State& state, const Settings& settings, HttpClient& client,
                             Channel channel) {
    const std::string& name = display_name(feed);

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
            if (client.wait(settings.post_interval)) return {};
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

}  // namespace

Validators ConditionalRequests::for_feed(const Feed& feed) const {
    auto it = by_url_.find(feed.url);
    if (it == by_url_.end()) return {};
    for (const Entry& e : it->second)
        if (e.feed == feed) return e.validators;
    return {};
}

void ConditionalRequests::remember(const Feed& feed, const Validators& validators, bool clean) {
    std::vector<Entry>& entries = by_url_[feed.url];
    std::erase_if(entries, [&](const Entry& e) { return e.feed == feed; });
    if (clean && !validators.empty()) entries.push_back(Entry{feed, validators});
    if (entries.empty()) by_url_.erase(feed.url);
}

size_t ConditionalRequests::size() const {
    size_t n = 0;
    for (const auto& [url, entries] : by_url_) n += entries.size();
    return n;
}

Result<void> process_feed(const Feed& feed, State& state, const Settings& settings, HttpClient& client) {
    return process_with(feed, state, settings, client, {}, [&](const HttpRequest& r) { return client.perform(r); },
                        nullptr, nullptr);
}

void run_feed_cycle(const std::vector<Feed>& feeds, State& state, const Settings& settings, HttpClient& client,
                    ConditionalRequests* conditional) {
    auto validators_for = [&](const Feed& feed) { return conditional ? conditional->for_feed(feed) : Validators{}; };
    // Asked when the window reaches a feed: disabled and paused feeds are
    // not requested ahead (a feed found paused later has its answer thrown
    // away when the window passes it).
    FetchWindow window(client, feeds.size(), settings.fetch_concurrency,
                       [&](size_t i) -> std::optional<HttpRequest> {
                           const Feed& feed = feeds[i];
                           if (!feed.enabled || paused_now(feed, state)) return std::nullopt;
                           return fetch_request(feed.url, validators_for(feed));
                       });
    for (size_t i = 0; i < feeds.size(); ++i) {
        const Feed& feed = feeds[i];
        if (!feed.enabled) continue;
        if (interrupt_requested()) return;
        std::vector<std::string> keys;
        std::optional<Validators> got;
        Result<void> result = process_with(
            feed, state, settings, client, validators_for(feed),
            [&](const HttpRequest& r) { return window.take(i, r); }, &keys, &got);
        if (conditional != nullptr && got)
            conditional->remember(feed, *got, result.has_value() && nothing_pending(feed, state, keys));
        // A fetch cut short by Ctrl-C is not the feed's failure: leave its
        // streak alone and stop the pass.
        if (!result && interrupt_requested()) return;
        record_outcome(feed, state, settings, client, result);
    }
}

}  // namespace tarnwick
