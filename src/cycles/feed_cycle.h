// One pass over all feeds: the road of an entry from retrieval to the room.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "compose/room_pacing.h"
#include "cycles/persist.h"
#include "config/feeds_file.h"
#include "config/settings.h"
#include "retrieval/fetch.h"
#include "http/http_client.h"
#include "readers/item.h"
#include "selection/burst.h"
#include "selection/keys.h"
#include "state/fetch_memo.h"
#include "state/state.h"

namespace tarnwick {

// What a feed that ended with success left for a later pass.
struct FeedPass {
    // True when every keyed entry of the fetch is recorded as seen (or had
    // no key): no burst hold, no post failed or stopped by the quota, no
    // missing webhook, nothing left by DRY_RUN or Ctrl-C. A fetch that
    // brings nothing new could then change nothing.
    bool nothing_pending = true;
};

// What the passes remember about fetching each feed, kept across restarts
// in the fetch records beside the state file (FetchMemo):
// - the validators (ETag, Last-Modified) of a feed's last document, kept
//   only while that document left nothing of the feed pending (every keyed
//   entry recorded as seen, no burst hold), and tied to the feed's record
//   (feed_fingerprint): an edited record starts with a full request;
// - the earliest time the server asked its URL to be asked again
//   (poll_delay), after which the first pass asks it.
class ConditionalRequests {
public:
    explicit ConditionalRequests(FetchMemo memo = {}) : memo_(std::move(memo)) {}

    // The validators to send for the feed record with this fingerprint:
    // none unless its last document was remembered clean.
    Validators for_feed(uint64_t fingerprint) const;
    // After the feed's document was processed (clean: nothing pending).
    void remember(uint64_t fingerprint, const Validators& validators, bool clean);
    // The time before which feed is not asked, bounded by now + max_delay;
    // nullopt when it may be asked now.
    std::optional<NotBefore> waiting(const Feed& feed, int64_t now, std::chrono::seconds max_delay) const;
    // After an answer for feed: what it asked for (nullopt: nothing).
    void set_not_before(const Feed& feed, std::optional<NotBefore> when);

    const FetchMemo& memo() const { return memo_; }
    FetchMemo& memo() { return memo_; }

private:
    FetchMemo memo_;
};

// One pass: every enabled feed in feed order, processed and then counted by
// record_outcome; ends early on Ctrl-C. Fetches are sent ahead through a
// FetchWindow of settings.fetch_concurrency, in feed order, skipping
// disabled and paused feeds; each feed is processed from its own answer.
// With conditional, a feed whose server asked for a later time is left out
// of the pass before anything is fetched (neither success nor failure; a
// DEBUG line "not polled: the server asked for a later time" and the pass
// report say why and until when), requests carry validators where it allows them (and where
// the state knows the feed as seeded), a 304 answer is a feed with no new
// items, and every answer records what it asks of the next request. Saves through persist; the
// end-of-pass save is the caller's (Persist::end_pass, after the watchlist
// cycle).
// Posts go through rooms, the pacing and holds of the Google Chat rooms,
// which the caller keeps across passes (a Retry-After may reach into the
// next one); without, the pass paces with a fresh one of its own.
void run_feed_cycle(const std::vector<Feed>& feeds, State& state, const Settings& settings, HttpClient& client,
                    Persist& persist, ConditionalRequests* conditional = nullptr, RoomPacing* rooms = nullptr);

// Retrieval of one feed: fetch_page_watch for a feed with page_watch, else
// fetch_feed. Items in document order.
Result<Channel> fetch_channel(HttpClient& client, const Feed& feed);

// One feed, end to end: pause check, retrieval, then process_channel. The
// error is a fetch error or a failed save.
Result<FeedPass> process_feed(const Feed& feed, State& state, const Settings& settings, HttpClient& client,
                              Persist& persist, RoomPacing* rooms = nullptr);

// Everything after retrieval: applies the plan of the fetched entries
// (plan_feed: first sight, new items, filters, burst guard) and posts what
// it keeps. items are the fetched entries in document order. Each post
// first waits for its room (rooms; a fresh pacing for this feed alone when
// null); a room held after a quota answer leaves the entries new.
Result<FeedPass> process_channel(const Feed& feed, const std::vector<Item>& items, State& state,
                                 const Settings& settings, HttpClient& client, Persist& persist,
                                 RoomPacing* rooms = nullptr);

// Acts on the burst guard's decision about count new items (more than the
// cap): records the hold-off or the adoption, saves (not under DRY_RUN),
// logs, and posts the notice to the target webhook (not under DRY_RUN; its
// outcome is ignored). A failed save is returned before anything is logged
// or posted; the in-memory changes stand.
Result<void> handle_burst(const Feed& feed, State& state, const Settings& settings, HttpClient& client,
                          Persist& persist, size_t count, const BurstDecision& decision,
                          RoomPacing* rooms = nullptr);

}  // namespace tarnwick
