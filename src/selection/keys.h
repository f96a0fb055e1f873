// Item keys, seen sets and first sight: which entries of a fetched document
// are new for a feed. Everything here is pure: first sight only says what
// the cycle should record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/feeds_file.h"
#include "readers/item.h"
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
// nothing to identify it (such an item is never new, seeded or posted). A
// guid that is blank after trimming identifies nothing: the key then comes
// from the link, else the title, as for an item without a guid.
std::optional<std::string> item_key(const Feed& feed, const Item& item);

// The items whose key is not in seen, with their keys, in document order.
// Items without a key are dropped; equal keys within items are all kept.
std::vector<NewItem> find_new_items(const Feed& feed, const std::vector<Item>& items, const KeySet& seen);

// What first sight asks of the cycle for one fetched feed.
struct FirstSight {
    enum class Action {
        None,        // url already in State.seeded: go on
        MarkSeeded,  // first sight without seeding: add url to State.seeded, go on
        Seed,        // record keys as seen, add url to State.seeded, end the feed
    };
    Action action = Action::None;
    // Seed: the key of every fetched item that has one, in document order.
    std::vector<std::string> keys;
};

// Decides first sight for a feed whose url is not in State.seeded: seed its
// backlog when seed_on_first_run is on and the state key has no keys yet or
// the feed belongs to a dedup group (a feed without a group whose state key
// already holds keys, e.g. from a migrated legacy state, has its history).
FirstSight first_sight(const Feed& feed, const State& state, const std::vector<Item>& items,
                       bool seed_on_first_run);

}  // namespace tarnwick
