// What one pass did, fact by fact, for the status record and the metrics.
// The cycles fill it as they go when a report is active (the poll loop and
// the single pass make one active for the pass); without one every note_*
// call does nothing, so the health check, --check and --explain record
// nothing. Noting never changes what a cycle decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "compose/webhook.h"
#include "config/feeds_file.h"
#include "http/http_client.h"
#include "state/fetch_memo.h"

namespace tarnwick {

// What a fetch brought, in counts: all that the status record keeps of a
// feed's last fetch.
struct FetchCounts {
    std::optional<long> http_status;
    bool not_modified = false;
    uint64_t bytes = 0;
    size_t entries = 0;  // in the fetched document
    size_t fresh = 0;    // not yet seen (kept and filtered)
    size_t posted = 0;
    size_t filtered = 0;
    size_t held = 0;     // held back by the burst guard
    size_t pending = 0;  // left for a later pass: failed post, quota, no webhook
    size_t post_failed = 0;
    size_t post_rate_limited = 0;
};

// One feed in one pass. Counts are of this pass only.
struct FeedFacts : FetchCounts {
    bool attempted = false;  // a request was answered or failed
    bool paused = false;     // skipped: the burst guard's pause runs
    // Skipped: its server asked not to be asked before this time (neither
    // an attempt nor a failure).
    std::optional<NotBefore> skipped;
    bool failed = false;     // ended with an error
    std::optional<int64_t> last_post;
    std::string last_message;  // Google Chat's name of the last delivered post
    std::string error;  // outermost message, URLs masked; empty: none
    std::string cause;
};

// One webhook room in one pass (entry posts).
struct RoomFacts {
    size_t delivered = 0;
    size_t failed = 0;
    size_t rate_limited = 0;
    std::optional<int64_t> last_429;
};

enum class PostResult { Delivered, Failed, RateLimited };

PostResult post_result(const PostOutcome& outcome);

struct PassReport {
    int64_t start = 0;
    // By the address of the Feed record the pass works on: the caller's
    // feed list stays put for the whole pass.
    std::map<const Feed*, FeedFacts> feeds;
    // By room name (webhook_room).
    std::map<std::string, RoomFacts> rooms;
};

// webhook_room (compose/webhook.h) names the rooms.

// Makes report the active one until destruction (restoring the previous).
class ActivePassReport {
public:
    explicit ActivePassReport(PassReport& report);
    ~ActivePassReport();
    ActivePassReport(const ActivePassReport&) = delete;
    ActivePassReport& operator=(const ActivePassReport&) = delete;

private:
    PassReport* previous_;
};

// The facts of feed in the active report, or nullptr when none is active.
FeedFacts* pass_facts(const Feed& feed);

void note_paused(const Feed& feed);
// The feed was left out of the pass: its server asked for a later time.
void note_skipped(const Feed& feed, const NotBefore& until);
// The answer to the feed's request (bytes, status, 304).
void note_answer(const Feed& feed, const HttpAnswer& answer, bool not_modified);
// The feed's end, as failure tracking receives it; the error's texts are
// kept with URLs masked, as the log shows them.
void note_outcome(const Feed& feed, const Result<void>& result);
// One entry post to webhook.
void note_post(const Feed& feed, std::string_view webhook, PostResult result, int64_t now);

}  // namespace tarnwick
