/*
 * Builds a FeedPlan for one fetched feed in fixed stages: key every item, then either report a
 * running burst pause, or ask first_sight whether to seed, split seen entries from fresh ones,
 * filter the fresh ones, reverse the survivors into oldest-first order and test them against the
 * burst cap. Each stage writes verdicts back through index tables, so entries keeps document order
 * while kept, filtered and burst hold what the cycle acts on.
 */
#include "selection/plan.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

namespace tarnwick {

FeedPlan plan_feed(const Feed& feed, const std::vector<Item>& items, const State& state, const PlanOptions& options) {
    FeedPlan plan;
    plan.entries.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) plan.entries.push_back(PlannedEntry{i, item_key(feed, items[i]), {}});

    // A state key with no FeedState yet is checked against an empty set, so every keyed entry
    // counts as unseen.
    static const KeySet kNoKeys;
    auto fs = state.feeds.find(state_key(feed));
    const KeySet& seen = fs == state.feeds.end() ? kNoKeys : fs->second.seen;

    // The pause test comes before first sight, so a paused feed is neither seeded nor filtered.
    if (std::optional<int64_t> remaining = burst_pause_remaining(feed, state, options.now)) {
        plan.paused_secs = remaining;
        for (PlannedEntry& e : plan.entries) {
            if (!e.key)
                e.verdict = {Verdict::NoKey, {}};
            else if (seen.contains(*e.key))
                e.verdict = {Verdict::Seen, {}};
            else
                e.verdict = {Verdict::Paused, fmt::format("burst pause, {} s left", *remaining)};
        }
        return plan;
    }

    plan.sight = first_sight(feed, state, items, options.seed_on_first_run);
    const bool seeding = plan.seeding();
    std::vector<NewItem> fresh;
    std::vector<size_t> fresh_at;  // each fresh entry's place in plan.entries
    for (PlannedEntry& e : plan.entries) {
        if (!e.key) {
            e.verdict = {Verdict::NoKey, {}};
        } else if (seeding) {
            e.verdict = {Verdict::Seeded, "first sight: recorded without posting"};
        } else if (seen.contains(*e.key)) {
            e.verdict = {Verdict::Seen, {}};
        } else {
            fresh.push_back(NewItem{items[e.index], *e.key});
            fresh_at.push_back(e.index);
        }
    }
    if (fresh.empty()) return plan;

    FilterResult split = apply_filters(feed, std::move(fresh), options.now);
    // filtered_at indexes into fresh, not into plan.entries, so fresh_at maps it back: with
    // fresh_at {1, 4} and filtered_at {1}, entry 4 takes the rejection verdict.
    std::vector<bool> dropped(fresh_at.size(), false);
    for (size_t j = 0; j < split.filtered.size(); ++j) {
        dropped[split.filtered_at[j]] = true;
        plan.entries[fresh_at[split.filtered_at[j]]].verdict = rejection_verdict(split.rejections[j], feed);
    }
    plan.filtered = std::move(split.filtered);
    plan.rejections = std::move(split.rejections);
    std::vector<size_t> kept_at;  // document order
    for (size_t j = 0; j < fresh_at.size(); ++j)
        if (!dropped[j]) kept_at.push_back(fresh_at[j]);

    // Reversed because feeds list their newest entry first; kept_at stays in document order
    // because it only addresses entries.
    plan.kept.assign(std::make_move_iterator(split.kept.rbegin()), std::make_move_iterator(split.kept.rend()));
    if (plan.kept.empty()) return plan;

    const uint64_t cap = burst_cap(feed);
    // Over the cap, every kept entry gets one shared verdict, such as "7 new entries, limit 5",
    // and none is marked WouldPost.
    if (plan.kept.size() > cap) {
        plan.burst = decide_burst(feed, state, plan.kept, options.now);
        const EntryVerdict verdict{
            std::holds_alternative<BurstAdopt>(*plan.burst) ? Verdict::Adopted : Verdict::HeldByBurst,
            fmt::format("{} new entries, limit {}", plan.kept.size(), cap)};
        for (size_t i : kept_at) plan.entries[i].verdict = verdict;
        return plan;
    }
    for (size_t i : kept_at) plan.entries[i].verdict = {Verdict::WouldPost, {}};
    return plan;
}

}  // namespace tarnwick
