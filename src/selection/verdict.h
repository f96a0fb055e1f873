// What happened to one fetched entry, in words shared by the feed cycle's
// DEBUG lines and by --explain, so that both tell the same story.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

enum class Verdict {
    NoKey,            // nothing identifies it: never new, never posted
    Seen,             // its key is already in the seen set
    Filtered,         // a filter rule dropped it (detail: which rule)
    TooOld,           // older than max_age_days (detail: its age against the limit)
    Seeded,           // recorded without posting on the feed's first sight
    HeldByBurst,      // one of too many new entries: held back by the burst guard
    Adopted,          // the burst guard recorded it without posting
    Paused,           // the feed is held by a burst pause (detail: seconds left)
    WouldPost,        // new: would be posted (DRY_RUN, --explain)
    Posted,           // delivered and recorded
    LeftForNextPass,  // new but not recorded (detail: quota, failed post, no webhook, ...)
};

// The verdict in words: "no key", "already seen", "filtered", "too old",
// "seeded", "held by burst", "adopted by burst guard", "paused",
// "would post", "posted", "left for next pass".
std::string_view verdict_name(Verdict verdict);

struct EntryVerdict {
    Verdict verdict = Verdict::NoKey;
    std::string detail;  // the rule or reason; may be empty

    bool operator==(const EntryVerdict&) const = default;
};

// "filtered (exclude_titles matched \"storm\")", or the bare name when there
// is no detail.
std::string describe(const EntryVerdict& verdict);

}  // namespace tarnwick
