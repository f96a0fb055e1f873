#include "selection/keys.h"

#include "common/log.h"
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
        const std::optional<std::string>* chosen = item.guid    ? &item.guid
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

Result<FirstSight> first_sight(const Feed& feed, State& state, const std::vector<Item>& items,
                               const Settings& settings) {
    const bool at_first_sight = !state.seeded.contains(feed.url);
    FeedState& fs = state.feeds.try_emplace(state_key(feed)).first->second;
    if (!at_first_sight) return FirstSight::Continue;

    // A feed without a group whose state key already holds keys (a migrated
    // legacy state) has its history; seeding would hide genuinely new items.
    const bool seed = settings.seed_on_first_run && (fs.seen.empty() || feed.dedup_group.has_value());
    if (!seed) {
        state.seeded.insert(feed.url);
        return FirstSight::Continue;
    }

    for (const Item& item : items)
        if (std::optional<std::string> key = item_key(feed, item)) fs.seen.insert(std::move(*key));
    const size_t seeded = fs.seen.size();

    if (settings.dry_run) {
        log_info("DRY_RUN first sight: would seed backlog (state not written)",
                 {{"feed", display_name(feed)}, {"seeded", seeded}});
        return FirstSight::Done;
    }
    state.seeded.insert(feed.url);
    TRY(save_state(state, settings.state_file));
    log_info("first sight: seeded backlog without posting", {{"feed", display_name(feed)}, {"seeded", seeded}});
    return FirstSight::Done;
}

}  // namespace tarnwick
