// The feeds file: the JSON document that lists the feeds to relay and the
// watchlist. People and an external editor write it; the service only reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tarnwick {

enum class DedupMode { Guid, GuidDate };

struct PageWatch {
    std::vector<std::string> headings{"h2", "h3"};
    std::optional<std::string> link_prefix;
    std::vector<std::string> link_exclude;

    bool operator==(const PageWatch&) const = default;
};

struct DigestSection {
    std::string name;
    std::optional<std::string> require;
    std::optional<std::string> summary_after;
    std::vector<std::string> exclude;

    bool operator==(const DigestSection&) const = default;
};

// One feed of the feeds file (22 fields, in file-format order).
struct Feed {
    std::string url;
    std::optional<std::string> label;
    std::optional<std::string> webhook;
    DedupMode dedup = DedupMode::Guid;
    std::vector<std::string> include_categories;
    std::vector<std::string> exclude_categories;
    std::optional<int64_t> max_age_days;
    std::vector<std::string> include_titles;
    std::vector<std::string> exclude_titles;
    std::vector<std::string> include_text;
    std::vector<std::string> exclude_text;
    std::optional<uint64_t> body_chars;
    bool enabled = true;
    std::optional<uint64_t> max_burst;
    std::optional<std::string> note;
    std::optional<std::string> dedup_group;
    std::optional<PageWatch> page_watch;
    bool expand_headlines = false;
    std::vector<DigestSection> digest_sections;
    uint64_t digest_max_chars = 3500;
    uint64_t digest_item_chars = 400;
    // The Google Chat thread of the feed's posts: absent (or empty) none,
    // "feed" one thread of its own, any other text the thread key itself.
    std::optional<std::string> thread;

    // Equal when all 22 fields are equal; the poll loop compares lists of
    // feeds with this to detect a changed file.
    bool operator==(const Feed&) const = default;
};

struct Watch {
    std::string label;
    std::string site;
    std::optional<std::string> notes;
    std::vector<std::string> candidates;

    bool operator==(const Watch&) const = default;
};

// A key that no record of the feeds file defines. It is ignored (files may
// carry notes, or keys of a newer version), but reported, since a typo
// ("wehbook") would otherwise silently change what a feed does.
struct UnknownKey {
    // Where it stands: "top level", "feed 'News'" (a labelled feed),
    // "feeds[2]" (by index, from 0), "watchlist[0]", with a nested record
    // after a blank: "feeds[2] page_watch", "feed 'News' digest_sections[1]".
    std::string place;
    std::string key;  // as shown in messages (json::shown_text)
    // The known key of that record it is a near miss of, if any.
    std::optional<std::string> meant;

    bool operator==(const UnknownKey&) const = default;
};

struct FeedsFile {
    std::vector<Feed> feeds{};
    std::vector<Watch> watchlist{};
    uint64_t watch_interval_hours = 24;
    // In document order, the first kUnknownKeysKept of them.
    std::vector<UnknownKey> unknown_keys{};
    size_t unknown_key_count = 0;  // all of them
};

inline constexpr size_t kUnknownKeysKept = 20;

// ---- the keys of the feeds file ----

// How a key's value is written in the file.
enum class FieldType : uint8_t {
    Text,       // string
    OptText,    // string or null
    TextList,   // array of strings
    Flag,       // true or false
    Count,      // non-negative integer
    OptCount,   // non-negative integer or null
    OptSigned,  // signed integer or null
    Dedup,      // "guid" or "guid+date"
    Webhook,    // string or null; a credential
    PageWatch,  // a page-watch record or null
    Sections,   // array of digest-section records
    Feeds,      // array of feed records
    Watchlist,  // array of watch records
};

// The records of the feeds file: the document itself and the four it holds.
enum class FileRecord : uint8_t { Document, Feed, Watch, PageWatch, DigestSection };

// One key of a record, as the reader reads it and as a person is told
// about it. The reader is driven by the same table (see feeds_file.cpp).
struct FieldInfo {
    std::string_view key;
    FieldType type;
    bool required = false;          // else a missing key keeps its default
    std::string_view default_text;  // the default in words ("none", "24")
    std::string_view label;         // the key in plain words
    std::string_view help;          // what the key does, one line
    std::string_view group;         // feeds: one of feed_field_groups()
};

// A record's keys, in the order of the file format.
std::span<const FieldInfo> feeds_file_fields(FileRecord record);

// The groups a feed's keys fall into, in the order a form shows them.
std::span<const std::string_view> feed_field_groups();

// Parses a whole feeds-file document. On failure the error message is the
// JSON reader's, ending in " at line {line} column {column}".
Result<FeedsFile> parse_feeds_file(std::string_view text);

// "{place}: {key} (did you mean {meant}?)" for each unknown key of file,
// joined by "; ", then "; and {n} more" for those not kept.
std::string describe_unknown_keys(const FeedsFile& file);

// The known key that text is a near miss of: the closest by edit distance
// (ASCII case ignored; a swap of neighbours counts as one edit), at most 1
// for keys of up to four characters and 2 for longer ones; ties go to the
// first in known.
std::optional<std::string> near_miss(std::string_view text, const std::vector<std::string_view>& known);

// The watchlist of a loaded feeds file and its interval in hours (0 read as
// 1).
std::pair<std::vector<Watch>, uint64_t> read_watchlist(const FeedsFile& file);

// Display name: the label when present (even empty), else the url with its
// credentials masked (mask_url_credentials), since the name goes into log
// lines and chat notices.
std::string display_name(const Feed& feed);

// A 64-bit digest of the record's fields other than thread (see the key
// table in feeds_file.cpp): equal records give equal values in every run of
// every build. What is remembered for a feed across restarts is tied to it,
// so that an edited record starts afresh.
uint64_t feed_fingerprint(const Feed& feed);

// Target webhook: the feed's webhook when present (even empty), else the
// default. Empty means the feed has no webhook.
const std::string& target_webhook(const Feed& feed, const std::string& default_webhook);

}  // namespace tarnwick
