#include "cycles/feed_cycle.h"

#include <algorithm>
#include <functional>
#include <climits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "common/interrupt.h"
#include "common/log.h"
#include "common/sys.h"
#include "common/text.h"
#include "compose/message.h"
#include "compose/webhook.h"
#include "cycles/delivery.h"
#include "cycles/failure_tracking.h"
#include "cycles/pass_report.h"
#include "retrieval/fetch.h"
#include "http/fetch_window.h"
#include "retrieval/page_watch.h"
#include "selection/burst.h"
#include "selection/plan.h"
#include "selection/verdict.h"

namespace tarnwick {

namespace {

// The DEBUG line that says what happened to one fetched entry.
void log_verdict(const std::string& feed, std::string_view key, const EntryVerdict& v) {
    if (v.detail.empty()) {
        log_debug("entry verdict", {{"feed", feed}, {"key", key}, {"verdict", verdict_name(v.verdict)}});
    } else {
        log_debug("entry verdict",
                  {{"feed", feed}, {"key", key}, {"verdict", verdict_name(v.verdict)}, {"detail", v.detail}});
    }
}

// A feed whose room is held after a quota answer: its entries stay new.
void log_room_held(const std::string& name, const std::string& room, const RoomPacing::Hold& hold) {
    if (hold.until)
        log_warn("Google Chat room held after its quota answer; pausing until next cycle",
                 {{"feed", name}, {"room", room}, {"retry_after_secs", std::max<int64_t>(*hold.until - now_unix(), 0)}});
    else
        log_warn("Google Chat room held after its quota answer; pausing until next cycle", {{"feed", name}, {"room", room}});
}

void log_left(const std::string& name, const std::vector<NewItem>& kept, size_t from, std::string_view reason) {
    if (!log_enabled(LogLevel::Debug)) return;
    for (size_t i = from; i < kept.size(); ++i)
        log_verdict(name, kept[i].key, {Verdict::LeftForNextPass, std::string(reason)});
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

}  // namespace

Result<Channel> fetch_channel(HttpClient& client, const Feed& feed) {
    if (feed.page_watch) return fetch_page_watch(client, feed.url, *feed.page_watch);
    return fetch_feed(client, feed.url);
}

Result<void> handle_burst(const Feed& feed, State& state, const Settings& settings, HttpClient& client,
                          Persist& persist, size_t count, const BurstDecision& decision, RoomPacing* rooms) {
    const std::string& name = display_name(feed);
    const std::string& webhook = target_webhook(feed, settings.default_webhook);
    const bool notify = !settings.dry_run && !webhook.empty();
    FeedState& fs = state.feed_state(state_key(feed));
    state.note_change();

    if (const auto* hold = std::get_if<BurstHold>(&decision)) {
        fs.burst_strikes = hold->strikes;
        fs.paused_until = hold->paused_until;
        TRY(persist.save(state, SaveMoment::BurstHold));
        log_warn("burst guard: holding off, will retry on its own", {{"feed", name},
                                                                      {"items", count},
                                                                      {"cap", burst_cap(feed)},
                                                                      {"strikes", hold->strikes},
                                                                      {"retry_in_secs", hold->delay_secs}});
        // A lost notice is harmless: the guard's state already stands.
        if (hold->notice && notify) post_notice(client, rooms, feed, webhook, *hold->notice);
        return {};
    }

    const auto& adopt = std::get<BurstAdopt>(decision);
    for (const std::string& key : adopt.keys) fs.seen.insert(key);
    fs.paused_until.reset();
    fs.burst_strikes = 0;
    TRY(persist.save(state, SaveMoment::BurstAdopt));
    log_warn("burst persisted; adopted ids without posting", {{"feed", name}, {"adopted", count}});
    if (notify) post_notice(client, rooms, feed, webhook, adopt.notice);
    return {};
}

Result<FeedPass> process_channel(const Feed& feed, const std::vector<Item>& items, State& state,
                                 const Settings& settings, HttpClient& client, Persist& persist,
                                 RoomPacing* rooms) {
    const std::string& name = display_name(feed);
    const bool debug = log_enabled(LogLevel::Debug);
    const std::string& key = state_key(feed);
    if (FeedFacts* facts = pass_facts(feed)) facts->entries = items.size();

    FeedPlan plan = plan_feed(feed, items, state, PlanOptions{settings.seed_on_first_run, now_unix()});
    // Every verdict but the posts', which the posting below decides.
    if (debug)
        for (const PlannedEntry& e : plan.entries)
            if (e.verdict.verdict != Verdict::WouldPost) log_verdict(name, e.key.value_or(""), e.verdict);
    // The pause is checked before the fetch; one that began since holds too.
    if (plan.paused_secs) return FeedPass{false};
    // std::map references stay valid across inserts.
    FeedState& feed_state = state.feed_state(key);
    if (plan.sight.action == FirstSight::Action::MarkSeeded && state.seeded.insert(feed.url).second)
        state.note_change();
    if (plan.seeding()) {
        for (std::string& k : plan.sight.keys) feed_state.seen.insert(std::move(k));
        state.note_change();
        const size_t seeded = feed_state.seen.size();
        if (settings.dry_run) {
            log_info("DRY_RUN first sight: would seed backlog (state not written)",
                     {{"feed", name}, {"seeded", seeded}});
            return FeedPass{false};
        }
        // Written by the pass's next save or at its end: a crash before
        // that only seeds the feed again.
        state.seeded.insert(feed.url);
        log_info("first sight: seeded backlog without posting", {{"feed", name}, {"seeded", seeded}});
        return FeedPass{};
    }

    if (FeedFacts* facts = pass_facts(feed)) {
        facts->fresh = plan.kept.size() + plan.filtered.size();
        facts->filtered = plan.filtered.size();
    }
    if (!plan.filtered.empty()) {
        for (const NewItem& n : plan.filtered) feed_state.seen.insert(n.key);
        state.note_change();
        TRY(persist.save(state, SaveMoment::FilteredKeys));
        log_info("items skipped by feed filters", {{"feed", name}, {"filtered", plan.filtered.size()}});
    }

    std::vector<NewItem>& kept = plan.kept;
    if (kept.empty()) {
        log_info("no new items", {{"feed", name}});
        return FeedPass{};
    }

    if (plan.burst) {
        const bool adopting = std::holds_alternative<BurstAdopt>(*plan.burst);
        TRY(handle_burst(feed, state, settings, client, persist, kept.size(), *plan.burst, rooms));
        if (FeedFacts* facts = pass_facts(feed); facts && !adopting) facts->held = kept.size();
        return FeedPass{adopting && !settings.dry_run};
    }

    clear_burst(key, state);
    log_info("found new items", {{"feed", name}, {"count", kept.size()}});

    const std::string& webhook = target_webhook(feed, settings.default_webhook);
    if (!settings.dry_run && webhook.empty()) {
        log_warn("no webhook for this feed (no override, no default); skipping", {{"feed", name}});
        log_left(name, kept, 0, "no webhook");
        if (FeedFacts* facts = pass_facts(feed)) facts->pending = kept.size();
        return FeedPass{false};
    }

    std::optional<RoomPacing> own_rooms;
    if (rooms == nullptr) rooms = &own_rooms.emplace(settings.room_posts_per_minute);
    const std::string room = webhook.empty() ? std::string() : webhook_room(webhook);
    FeedPass pass;
    for (size_t i = 0; i < kept.size(); ++i) {
        const NewItem& n = kept[i];
        if (interrupt_requested()) {
            log_left(name, kept, i, "interrupted");
            return FeedPass{false};
        }
        std::string text = compose_message(n.item, feed);
        if (settings.dry_run) {
            log_info("DRY_RUN, would post:\n" + text, {{"feed", name}, {"key", n.key}});
            if (debug) log_verdict(name, n.key, {Verdict::WouldPost, "DRY_RUN"});
            pass.nothing_pending = false;
            continue;
        }
        if (std::optional<RoomPacing::Hold> hold = rooms->held(room, now_unix())) {
            log_room_held(name, room, *hold);
            log_left(name, kept, i, "room held");
            return FeedPass{false};
        }
        if (wait_for_room(client, *rooms, room)) {
            log_left(name, kept, i, "interrupted");
            return FeedPass{false};
        }
        PostOutcome outcome = post_to_webhook(client, webhook, text, entry_post_options(feed, settings, n.key));
        rooms->record_post(room, RoomPacing::Clock::now());
        note_post(feed, webhook, post_result(outcome), now_unix());
        if (const auto* delivered = std::get_if<Delivered>(&outcome)) {
            if (FeedFacts* facts = pass_facts(feed); facts && !delivered->name.empty()) facts->last_message = delivered->name;
            log_info("posted", {{"feed", name}, {"title", n.item.title.value_or("")}});
            feed_state.seen.insert(n.key);
            state.note_change();
            if (debug)
                log_debug("entry verdict", {{"feed", name},
                                            {"key", n.key},
                                            {"verdict", verdict_name(Verdict::Posted)},
                                            {"message", delivered->name}});
            if (Result<void> saved = persist.save(state, SaveMoment::Delivered); !saved) {
                log_left(name, kept, i + 1, "state not saved");
                return std::unexpected(std::move(saved).error());
            }
            // An interrupted pause ends the feed's posting; the poll loop
            // then shuts down at its wait.
            if (client.wait(settings.post_interval)) {
                log_left(name, kept, i + 1, "interrupted");
                return FeedPass{i + 1 == kept.size() && pass.nothing_pending};
            }
        } else if (const auto* limited = std::get_if<RateLimited>(&outcome)) {
            // Every feed posting into this room waits with it.
            rooms->hold(room, limited->retry_at);
            if (limited->retry_at)
                log_warn(fmt::format("Google Chat quota reached ({}); pausing until next cycle", quota_detail(limited->body)),
                         {{"feed", name}, {"room", room}, {"retry_after_secs", std::max<int64_t>(*limited->retry_at - now_unix(), 0)}});
            else
                log_warn(fmt::format("Google Chat quota reached ({}); pausing until next cycle", quota_detail(limited->body)),
                         {{"feed", name}, {"room", room}});
            log_left(name, kept, i, "quota");
            if (FeedFacts* facts = pass_facts(feed)) facts->pending += kept.size() - i;
            return FeedPass{false};
        } else {
            const auto& failed = std::get<Failed>(outcome);
            log_error("post failed; will retry", {{"feed", name},
                                                  {"key", n.key},
                                                  {"error", failed.error.message()},
                                                  {"cause", failed.error.root_cause()}});
            if (debug) log_verdict(name, n.key, {Verdict::LeftForNextPass, "failed post"});
            if (FeedFacts* facts = pass_facts(feed)) ++facts->pending;
            pass.nothing_pending = false;
        }
    }
    return pass;
}

namespace {

// What the answer of a feed's request said about later requests.
struct AnswerFacts {
    bool answered = false;                  // a request was made
    std::optional<Validators> validators;   // of a document that was brought
    std::optional<NotBefore> not_before;
};

// A 429 or 503: the status error with, beneath it, what the server asked.
Error rate_limited_error(const Error& error, const std::optional<NotBefore>& not_before) {
    std::string why = "rate limited by the server";
    if (not_before) why += "; not before " + format_utc(not_before->time);
    const Error* status = error.cause();
    if (status == nullptr) return Error(error.message(), Error(std::move(why)));
    return Error(error.message(), Error(status->message(), Error(std::move(why))));
}

// One feed from its pause check on. request_validators: what to send; the
// answer comes from fetch. *facts receives what the answer asked for.
Result<FeedPass> process_with(const Feed& feed, State& state, const Settings& settings, HttpClient& client,
                              Persist& persist, const Validators& request_validators, const Retriever& fetch,
                              AnswerFacts* facts, RoomPacing* rooms) {
    const std::string& name = display_name(feed);
    if (check_burst_pause(feed, name, state)) {
        note_paused(feed);
        return FeedPass{false};
    }

    HttpAnswer answer = fetch(fetch_request(feed.url, request_validators));
    std::optional<NotBefore> not_before =
        answer ? poll_delay(*answer, now_unix(), settings.max_poll_delay.count()) : std::nullopt;
    // A 503 without a time is an ordinary outage; a 429 always asks for less.
    const bool limited = rate_limited(answer) && (answer->status == 429 || not_before.has_value());
    if (facts != nullptr) {
        facts->answered = true;
        facts->not_before = not_before;
    }
    note_answer(feed, answer, !request_validators.empty() && not_modified(answer));
    Validators got = answer ? validators_of(*answer) : Validators{};
    Retrieved read = read_answer(feed, std::move(answer), !request_validators.empty());
    if (!read) {
        if (limited) return std::unexpected(rate_limited_error(read.error(), not_before));
        return std::unexpected(std::move(read).error());
    }
    std::optional<Channel>& channel = *read;
    if (!channel) {
        // The document processed last time, which left nothing pending.
        log_info("no new items", {{"feed", name}});
        return FeedPass{};
    }
    if (facts != nullptr) facts->validators = std::move(got);
    return process_channel(feed, channel->items, state, settings, client, persist, rooms);
}

// Whether the state knows the feed as dealt with: validators are only sent
// for such a feed, so that fetch records outliving their state file (a
// state file deleted or replaced) cannot hide a document from a state that
// never saw it.
bool state_knows(const Feed& feed, const State& state) {
    return state.seeded.contains(feed.url) && state.feeds.contains(state_key(feed));
}

}  // namespace

Validators ConditionalRequests::for_feed(uint64_t fingerprint) const {
    const KeptValidators* kept = memo_.validators(fingerprint);
    if (kept == nullptr) return {};
    return Validators{kept->etag, kept->last_modified};
}

void ConditionalRequests::remember(uint64_t fingerprint, const Validators& validators, bool clean) {
    if (clean)
        memo_.keep_validators(fingerprint, validators.etag, validators.last_modified);
    else
        memo_.forget_validators(fingerprint);
}

std::optional<NotBefore> ConditionalRequests::waiting(const Feed& feed, int64_t now,
                                                      std::chrono::seconds max_delay) const {
    std::optional<NotBefore> when = memo_.not_before(feed.url);
    if (!when) return std::nullopt;
    // A record written under a longer limit, or a damaged one, waits no
    // longer than the limit in force.
    const int64_t limit = max_delay.count() > INT64_MAX - now ? INT64_MAX : now + max_delay.count();
    when->time = std::min(when->time, limit);
    if (when->time <= now) return std::nullopt;
    return when;
}

void ConditionalRequests::set_not_before(const Feed& feed, std::optional<NotBefore> when) {
    memo_.set_not_before(feed.url, when);
}

Result<FeedPass> process_feed(const Feed& feed, State& state, const Settings& settings, HttpClient& client,
                              Persist& persist, RoomPacing* rooms) {
    return process_with(feed, state, settings, client, persist, {},
                        [&](const HttpRequest& r) { return client.perform(r); }, nullptr, rooms);
}

void run_feed_cycle(const std::vector<Feed>& feeds, State& state, const Settings& settings, HttpClient& client,
                    Persist& persist, ConditionalRequests* conditional, RoomPacing* rooms) {
    std::optional<RoomPacing> own_rooms;
    if (rooms == nullptr) rooms = &own_rooms.emplace(settings.room_posts_per_minute);
    rooms->start_pass();
    // The feeds this pass asks: enabled ones whose server has not asked for
    // a later time. The others are left as they are: no fetch, no outcome.
    // Each with its fingerprint (0 without conditional requests), worked
    // out once: tens of thousands of feeds are looked up several times.
    struct Due {
        size_t index;
        uint64_t fingerprint;
        bool knows;  // whether the state knows the feed, which validators need
    };
    const int64_t now = now_unix();
    std::vector<Due> due;
    due.reserve(feeds.size());
    for (size_t i = 0; i < feeds.size(); ++i) {
        const Feed& feed = feeds[i];
        if (!feed.enabled) continue;
        if (conditional == nullptr) {
            due.push_back(Due{i, 0, false});
            continue;
        }
        if (std::optional<NotBefore> wait = conditional->waiting(feed, now, settings.max_poll_delay)) {
            note_skipped(feed, *wait);
            if (log_enabled(LogLevel::Debug))
                log_debug("not polled: the server asked for a later time",
                          {{"feed", display_name(feed)},
                           {"reason", wait_reason_text(wait->reason)},
                           {"until", format_utc(wait->time)}});
            continue;
        }
        due.push_back(Due{i, feed_fingerprint(feed), state_knows(feed, state)});
    }
    auto validators_for = [&](const Due& d) {
        return conditional != nullptr && d.knows ? conditional->for_feed(d.fingerprint) : Validators{};
    };
    // Every feed due is fetched ahead (window positions are places in
    // due). A feed that shares its state with an earlier one (its dedup
    // group, or the same url) waits until that one has been processed: a
    // burst there pauses both, and then this one is not fetched at all.
    // Paused feeds are not requested.
    std::vector<FetchWindow::Ahead> ahead;
    std::map<std::string_view, size_t> last_of_state;
    for (size_t k = 0; k < due.size(); ++k) {
        auto [it, first] = last_of_state.try_emplace(state_key(feeds[due[k].index]), k);
        ahead.push_back({k, first ? std::nullopt : std::optional<size_t>(it->second)});
        it->second = k;
    }
    FetchWindow window(client, std::move(ahead), settings.fetch_concurrency,
                       [&](size_t k) -> std::optional<HttpRequest> {
                           const Feed& feed = feeds[due[k].index];
                           if (paused_now(feed, state)) return std::nullopt;
                           return fetch_request(feed.url, validators_for(due[k]));
                       });
    for (size_t k = 0; k < due.size(); ++k) {
        const Feed& feed = feeds[due[k].index];
        if (interrupt_requested()) return;
        AnswerFacts facts;
        Result<FeedPass> processed =
            process_with(feed, state, settings, client, persist, validators_for(due[k]),
                         [&](const HttpRequest& r) { return window.take(k, r); }, &facts, rooms);
        if (conditional != nullptr && facts.answered) {
            conditional->set_not_before(feed, facts.not_before);
            if (facts.validators)
                conditional->remember(due[k].fingerprint, *facts.validators,
                                      processed.has_value() && processed->nothing_pending);
        }
        // A fetch cut short by Ctrl-C is not the feed's failure: leave its
        // streak alone and stop the pass.
        if (!processed && interrupt_requested()) return;
        const Result<void> result = processed ? Result<void>{} : Result<void>(std::unexpected(processed.error()));
        note_outcome(feed, result);
        record_outcome(feed, state, settings, client, persist, result, rooms);
    }
}

}  // namespace tarnwick
