// One pass over all feeds.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "feeds_file/feeds_file.h"
#include "feeds_file/settings.h"
#include "retrieval/fetch.h"
#include "retrieval/http_client.h"
#include "state/state.h"

namespace tarnwick {

// What the poll loop remembers between passes for conditional requests: per
// feed, the validators (ETag, Last-Modified) of its last document, kept only
// while that document left nothing of the feed pending: every keyed entry
// recorded as seen and no burst hold. Held in memory only, never saved: a
// restart starts without.
class ConditionalRequests {
public:
    // The validators to send for feed: none unless its last document was
    // remembered clean for exactly this feed record (the same url, filters,
    // dedup group, webhook, ...).
    Validators for_feed(const Feed& feed) const;
    // After the feed's document was processed (clean: nothing pending).
    void remember(const Feed& feed, const Validators& validators, bool clean);
    size_t size() const;

private:
    struct Entry {
        Feed feed;
        Validators validators;
    };
    std::map<std::string, std::vector<Entry>> by_url_;
};

// One pass. Fetches are sent ahead through a FetchWindow of
// settings.fetch_concurrency, in feed order, skipping disabled and paused
// feeds; feeds are processed one after another in feed order, each from its
// own answer. With conditional, requests carry validators where it allows
// them, and a 304 answer is a feed with no new items.
void run_feed_cycle(const std::vector<Feed>& feeds, State& state, const Settings& settings, HttpClient& client,
                    ConditionalRequests* conditional = nullptr);

Result<void> process_feed(const Feed& feed, State& state, const Settings& settings, HttpClient& client);

}  // namespace tarnwick
