// What the feed cycle would do with each entry of a feed right now, without
// doing any of it: the core of `tarnwick --explain` and of the editor's
// preview. Reads the State, never changes it; saves nothing, posts nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/feeds_file.h"
#include "http/http_client.h"
#include "readers/item.h"
#include "selection/verdict.h"
#include "state/state.h"

namespace tarnwick {

struct ExplainedEntry {
    Item item;
    std::optional<std::string> key;  // std::nullopt: the entry has no key
    // NoKey, Seen, Filtered or TooOld (with the rule), Seeded (first sight
    // would record it without posting), Paused (the feed is held by a burst
    // pause; detail: seconds left), HeldByBurst or Adopted (this fetch
    // would trip the burst guard; detail: count and cap), or WouldPost.
    EntryVerdict verdict;
    // WouldPost only: the exact message text that would be posted.
    std::optional<std::string> message;

    bool operator==(const ExplainedEntry&) const = default;
};

struct ExplainOptions {
    bool seed_on_first_run = true;  // SEED_ON_FIRST_RUN
    std::optional<int64_t> now{};   // Unix seconds; std::nullopt: the clock
};

// The verdict of every item, in document order, as the cycle would decide
// it for this state now. Pure.
std::vector<ExplainedEntry> explain_items(const Feed& feed, const std::vector<Item>& items, const State& state,
                                          const ExplainOptions& options = {});

// Fetches the feed once (or scans its page, for a page watch) and explains
// its entries. Error: the fetch error, as the cycle would log it.
Result<std::vector<ExplainedEntry>> explain_feed(HttpClient& client, const Feed& feed, const State& state,
                                                 const ExplainOptions& options = {});

}  // namespace tarnwick
