/*
 * Records what a pass did into whichever PassReport is active, held in a file-scope pointer that
 * ActivePassReport sets on construction and puts back on destruction, so reports made active
 * inside one another stack. Every note_* function goes through pass_facts, so with no active
 * report each note does nothing. Feed facts are keyed by the Feed's address, room facts by
 * webhook_room of the webhook.
 */
#include "cycles/pass_report.h"

#include <variant>

#include "common/credentials.h"

namespace tarnwick {

namespace {

// One service thread: the active report is a plain pointer.
PassReport* g_active = nullptr;

}  // namespace

ActivePassReport::ActivePassReport(PassReport& report) : previous_(g_active) { g_active = &report; }

ActivePassReport::~ActivePassReport() { g_active = previous_; }

FeedFacts* pass_facts(const Feed& feed) {
    if (g_active == nullptr) return nullptr;
    // operator[] makes default FeedFacts on the first note for a feed, so any noted feed appears
    // in the report.
    return &g_active->feeds[&feed];
}

void note_paused(const Feed& feed) {
    if (FeedFacts* f = pass_facts(feed)) f->paused = true;
}

void note_skipped(const Feed& feed, const NotBefore& until) {
    if (FeedFacts* f = pass_facts(feed)) f->skipped = until;
}

void note_answer(const Feed& feed, const HttpAnswer& answer, bool not_modified) {
    FeedFacts* f = pass_facts(feed);
    if (f == nullptr) return;
    f->attempted = true;
    f->not_modified = not_modified;
    // Without an answer, only a nonzero error status is kept; a status of 0 leaves http_status as
    // it was.
    if (answer) {
        f->http_status = answer->status;
        f->bytes = answer->body.size();
    } else if (answer.error().status != 0) {
        f->http_status = answer.error().status;
    }
}

PostResult post_result(const PostOutcome& outcome) {
    if (std::holds_alternative<Delivered>(outcome)) return PostResult::Delivered;
    if (std::holds_alternative<RateLimited>(outcome)) return PostResult::RateLimited;
    // Any outcome other than Delivered or RateLimited counts as Failed.
    return PostResult::Failed;
}

void note_outcome(const Feed& feed, const Result<void>& result) {
    FeedFacts* f = pass_facts(feed);
    if (f == nullptr) return;
    // A success only sets failed to false and returns; error, cause and attempted are written only
    // on failure.
    f->failed = !result;
    if (result) return;
    f->error = mask_urls_in_text(result.error().message());
    f->cause = mask_urls_in_text(result.error().root_cause());
    // A fetch that failed before any answer still was an attempt.
    f->attempted = true;
}

void note_post(const Feed& feed, std::string_view webhook, PostResult result, int64_t now) {
    FeedFacts* f = pass_facts(feed);
    if (f == nullptr) return;
    // The room's tallies are created on its first post, and each post adds to exactly one of them.
    RoomFacts& room = g_active->rooms[webhook_room(webhook)];
    switch (result) {
    case PostResult::Delivered:
        ++f->posted;
        f->last_post = now;
        ++room.delivered;
        break;
    case PostResult::Failed:
        ++f->post_failed;
        ++room.failed;
        break;
    case PostResult::RateLimited:
        ++f->post_rate_limited;
        ++room.rate_limited;
        room.last_429 = now;
        break;
    }
}

}  // namespace tarnwick
