#include "selection/keys.h"

#include "common/text.h"

namespace tarnwick {

const std::string& state_key(const Feed& feed) { return feed.dedup_group ? *feed.dedup_group : feed.url; }

std::optional<std::string> item_key(const Feed& feed, const Item& item) {
    std::string key;
    if (feed.dedup_group && item.title) {
        // Feeds of one group repeat the same story under different ids, so
        // the title is what identifies it across the group.
        key = ascii_lower(trim_unicode_whitespace(*item.title));
    } else {
        // An empty <guid></guid> would give every entry of the feed one
        // shared key, so that only the first is ever posted.
        const bool guid = item.guid && !trim_unicode_whitespace(*item.guid).empty();
        const std::optional<std::string>* chosen = guid        ? &item.guid
                                                   : item.link  ? &item.link
                                                   : item.title ? &item.title
                                                                : nullptr;
        if (chosen == nullptr) return std::nullopt;
        key = normalize_key(**chosen);
    }
    if (feed.dedup == DedupMode::GuidDate) {
        // The raw date text, so a reissued entry with a new date is new.
        key += '|';
        if (item.pub_date) key += *item.pub_date;
    }
    return key;
}

std::vector<NewItem> find_new_items(const Feed& feed, const std::vector<Item>& items, const KeySet& seen) {
    std::vector<NewItem> out;
    for (const Item& item : items) {
        std::optional<std::string> key = item_key(feed, item);
        if (!key || seen.contains(*key)) continue;
        out.push_back(NewItem{item, std::move(*key)});
    }
    return out;
}

FirstSight first_sight(const Feed& feed, const State& state, const std::vector<Item>& items,
                       bool seed_on_first_run) {
    if (state.seeded.contains(feed.url)) return {};
    auto it = state.feeds.find(state_key(feed));
    const bool no_keys = it == state.feeds.end() || it->second.seen.empty();
    if (!seed_on_first_run || !(no_keys || feed.dedup_group.has_value()))
        return {FirstSight::Action::MarkSeeded, {}};
    FirstSight out{FirstSight::Action::Seed, {}};
    out.keys.reserve(items.size());
    for (const Item& item : items)
        if (std::optional<std::string> key = item_key(feed, item)) out.keys.push_back(std::move(*key));
    return out;
}

}  // namespace tarnwick
