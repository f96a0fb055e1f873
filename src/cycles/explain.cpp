#include "cycles/explain.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "common/sys.h"
#include "compose/message.h"
#include "cycles/feed_cycle.h"
#include "selection/burst.h"
#include "selection/filters.h"
#include "selection/keys.h"

namespace tarnwick {

std::vector<ExplainedEntry> explain_items(const Feed& feed, const std::vector<Item>& items, const State& state,
                                          const ExplainOptions& options) {
    const int64_t now = options.now.value_or(now_unix());
    std::vector<ExplainedEntry> out;
    out.reserve(items.size());
    for (const Item& item : items) out.push_back(ExplainedEntry{item, item_key(feed, item), {}, std::nullopt});

    static const KeySet kNoKeys;
    auto fs = state.feeds.find(state_key(feed));
    const KeySet& seen = fs == state.feeds.end() ? kNoKeys : fs->second.seen;

    // The cycle does not even fetch a paused feed.
    if (std::optional<int64_t> remaining = burst_pause_remaining(feed, state, now)) {
        for (ExplainedEntry& e : out) {
            if (!e.key)
                e.verdict = {Verdict::NoKey, {}};
            else if (seen.contains(*e.key))
                e.verdict = {Verdict::Seen, {}};
            else
                e.verdict = {Verdict::Paused, fmt::format("burst pause, {} s left", *remaining)};
        }
        return out;
    }

    const bool seeding =
        first_sight(feed, state, items, options.seed_on_first_run).action == FirstSight::Action::Seed;
    std::vector<size_t> kept;  // indices into out, document order
    for (size_t i = 0; i < out.size(); ++i) {
        ExplainedEntry& e = out[i];
        if (!e.key) {
            e.verdict = {Verdict::NoKey, {}};
        } else if (seeding) {
            e.verdict = {Verdict::Seeded, "first sight: recorded without posting"};
        } else if (seen.contains(*e.key)) {
            e.verdict = {Verdict::Seen, {}};
        } else if (std::optional<FilterRejection> rejected = check_filters(feed, e.item, now)) {
            e.verdict = rejection_verdict(*rejected, feed);
        } else {
            kept.push_back(i);
        }
    }
    if (kept.empty()) return out;

    const uint64_t cap = burst_cap(feed);
    if (kept.size() > cap) {
        // The cycle hands the burst guard the kept entries oldest first.
        std::vector<NewItem> burst;
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) burst.push_back(NewItem{out[*it].item, *out[*it].key});
        const BurstDecision decision = decide_burst(feed, state, burst, now);
        const std::string detail = fmt::format("{} new entries, limit {}", kept.size(), cap);
        const Verdict verdict = std::holds_alternative<BurstAdopt>(decision) ? Verdict::Adopted : Verdict::HeldByBurst;
        for (size_t i : kept) out[i].verdict = {verdict, detail};
        return out;
    }
    for (size_t i : kept) {
        out[i].verdict = {Verdict::WouldPost, {}};
        out[i].message = compose_message(out[i].item, feed);
    }
    return out;
}

Result<std::vector<ExplainedEntry>> explain_feed(HttpClient& client, const Feed& feed, const State& state,
                                                 const ExplainOptions& options) {
    const Channel channel = TRY(fetch_channel(client, feed));
    return explain_items(feed, channel.items, state, options);
}

}  // namespace tarnwick
