// The one decision about a fetched feed's entries: which are new, which a
// filter drops (and by which rule), whether first sight seeds them, whether
// the burst guard holds them back, and which would be posted. Pure: the
// feed cycle applies a plan; --explain, the cycle's DEBUG verdict lines and
// the editor's preview print it, so they cannot tell different stories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/feeds_file.h"
#include "readers/item.h"
#include "selection/burst.h"
#include "selection/filters.h"
#include "selection/keys.h"
#include "selection/verdict.h"
#include "state/state.h"

namespace tarnwick {

// One fetched entry's fate, in document order.
struct PlannedEntry {
    size_t index = 0;                // its place among the fetched items
    std::optional<std::string> key;  // std::nullopt: nothing identifies it
    // NoKey, Seen, Seeded, Filtered or TooOld (with the rule), Paused,
    // HeldByBurst or Adopted (with count and cap), or WouldPost.
    EntryVerdict verdict;

    bool operator==(const PlannedEntry&) const = default;
};

struct FeedPlan {
    // Seconds left of a running burst pause. Set: nothing else is decided,
    // the cycle does not even fetch such a feed.
    std::optional<int64_t> paused_secs;
    // What first sight asks to record. Seed: the feed ends there.
    FirstSight sight;
    std::vector<PlannedEntry> entries;  // one per fetched item, document order
    // The new entries a filter dropped, document order, with the rules.
    std::vector<NewItem> filtered;
    std::vector<FilterRejection> rejections;
    // The new entries that passed the filters, oldest first: the order in
    // which they are posted (feeds list their newest entry first).
    std::vector<NewItem> kept;
    // Set when kept is over the feed's burst cap: nothing is posted.
    std::optional<BurstDecision> burst;

    bool seeding() const { return sight.action == FirstSight::Action::Seed; }
    // Whether kept is to be posted.
    bool posts() const { return !paused_secs && !seeding() && !burst && !kept.empty(); }
};

struct PlanOptions {
    bool seed_on_first_run = true;  // SEED_ON_FIRST_RUN
    int64_t now = 0;                // Unix seconds
};

// Decides every entry of items for feed against state at options.now.
FeedPlan plan_feed(const Feed& feed, const std::vector<Item>& items, const State& state, const PlanOptions& options);

}  // namespace tarnwick
