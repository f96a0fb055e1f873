// Item keys, seen sets and first sight: which entries of a fetched document
// are new for a feed. Everything here is pure apart from first_sight.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "feeds_file/feeds_file.h"
#include "feeds_file/settings.h"
#include "retrieval/item.h"
#include "state/state.h"

namespace tarnwick {

// An item with its item key, in document order.
struct NewItem {
    Item item;
    std::string key;
};

// The key of the feed's FeedState in State.feeds: dedup_group when present
// (even empty), else url as written. The reference lives as long as feed.
const std::string& state_key(const Feed& feed);

// The item's key within its state key, or std::nullopt when the item has
// nothing to identify it (such an item is never new, seeded or posted).
std::optional<std::string> item_key(const Feed& feed, const Item& item);

// The items whose key is not in seen, with their keys, in document order.
// Items without a key are dropped; equal keys within items are all kept.
std::vector<NewItem> find_new_items(const Feed& feed, const std::vector<Item>& items, const KeySet& seen);

enum class FirstSight { Continue, Done };

// Handles a feed whose url is not yet in State.seeded, seeding its backlog
// into the seen set when settings.seed_on_first_run allows. Creates the
// feed's FeedState when absent, at first sight or not. Done means the feed
// ends here with success; an error is the save_state error, and the seeded
// keys and mark then stay in memory for the next save. Under dry_run
// nothing is saved and the url is not marked as seeded.
Result<FirstSight> first_sight(const Feed& feed, State& state, const std::vector<Item>& items,
                               const Settings& settings);

}  // namespace tarnwick
