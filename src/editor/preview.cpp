#include "editor/preview.h"

#include <fmt/format.h>

#include "compose/message.h"
#include "retrieval/fetch.h"
#include "retrieval/page_watch.h"
#include "selection/burst.h"
#include "selection/filters.h"
#include "selection/keys.h"

namespace tarnwick::editor {

// FIXME: the verdicts come from the selection functions here; once the feed
// cycle can explain a feed itself, take its verdicts (and the filter rule
// that decided each one) from there.
Result<Preview> preview_feed(HttpClient& client, const Feed& feed, const State& state, bool seed_on_first_run,
                             int64_t now) {
    Channel channel = feed.page_watch ? TRY(fetch_page_watch(client, feed.url, *feed.page_watch))
                                      : TRY(fetch_feed(client, feed.url));
    Preview preview;
    preview.channel_title = channel.title;

    static const KeySet kNothingSeen;
    auto found = state.feeds.find(state_key(feed));
    const KeySet& seen = found != state.feeds.end() ? found->second.seen : kNothingSeen;
    const bool first_sight = !state.seeded.contains(feed.url);
    const bool seeding = first_sight && seed_on_first_run;
    if (seeding)
        preview.notes.push_back("first sight: the whole backlog is recorded as seen without posting");

    std::vector<NewItem> fresh = find_new_items(feed, channel.items, seen);
    FilterResult split = apply_filters(feed, fresh, now);
    size_t next_fresh = 0;
    size_t next_kept = 0;
    for (const Item& item : channel.items) {
        PreviewEntry e;
        e.title = item.title.value_or("");
        e.link = item.link.value_or("");
        e.date = item.pub_date.value_or("");
        std::optional<std::string> key = item_key(feed, item);
        if (!key) {
            e.verdict = "no key";
        } else {
            e.key = *key;
            bool is_fresh = next_fresh < fresh.size() && fresh[next_fresh].key == *key;
            if (seeding) {
                e.verdict = "seeded";
            } else if (!is_fresh) {
                e.verdict = "seen";
            } else {
                const NewItem& n = fresh[next_fresh];
                if (next_kept < split.kept.size() && split.kept[next_kept].key == n.key &&
                    split.kept[next_kept].item == n.item) {
                    ++next_kept;
                    e.verdict = "new";
                    e.message = compose_message(item, feed);
                } else {
                    e.verdict = "filtered";
                }
            }
            if (is_fresh) ++next_fresh;
        }
        preview.entries.push_back(std::move(e));
    }
    uint64_t cap = feed.max_burst.value_or(DEFAULT_MAX_BURST);
    if (!seeding && split.kept.size() > cap)
        preview.notes.push_back(fmt::format("{} new entries are more than max_burst ({}): the burst guard holds them back",
                                            split.kept.size(), cap));
    return preview;
}

}  // namespace tarnwick::editor
