// Item keys, seen sets and first sight.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "feeds_file/feeds_file.h"
#include "retrieval/item.h"
#include "shell/settings.h"
#include "state/state.h"

namespace tarnwick {

struct NewItem {
    Item item;
    std::string key;
};

const std::string& state_key(const Feed& feed);
std::optional<std::string> item_key(const Feed& feed, const Item& item);

std::vector<NewItem> find_new_items(const Feed& feed, const std::vector<Item>& items, const KeySet& seen);

enum class FirstSight { Continue, Done };

// Seeds the backlog of a feed at first sight. Done means the feed ends here
// with success; an error is the save error.
Result<FirstSight> first_sight(const Feed& feed, State& state, const std::vector<Item>& items,
                               const Settings& settings);

}  // namespace tarnwick
