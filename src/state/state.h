// The state file: what the service has dealt with, kept across restarts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "state/key_set.h"

namespace tarnwick {

// Maps of byte strings are ordered as std::string compares, bytewise as
// unsigned char, which is the order the file is written in; KeySet keeps the
// same order.

struct FeedState {
    KeySet seen;
    std::optional<int64_t> paused_until;
    uint32_t burst_strikes = 0;
    uint32_t fail_streak = 0;
    bool failure_alerted = false;

    bool operator==(const FeedState&) const = default;
};

struct WatchState {
    int64_t last_checked = 0;
    std::optional<std::string> found;

    bool operator==(const WatchState&) const = default;
};

struct State {
    std::map<std::string, FeedState, std::less<>> feeds;
    KeySet seeded;
    std::map<std::string, WatchState, std::less<>> watch;

    // Counts the changes made to the members above since loading: whoever
    // changes them calls note_change(), so that a writer can tell whether
    // anything changed since it last wrote without comparing the whole
    // state. Neither written to the file nor compared.
    uint64_t changes = 0;
    void note_change() { ++changes; }
    // The FeedState of key, created empty (a change) when missing.
    FeedState& feed_state(std::string_view key);

    bool operator==(const State& o) const { return feeds == o.feeds && seeded == o.seeded && watch == o.watch; }
};

// The oldest layout: one flat seen set for the whole service.
struct LegacyState {
    KeySet seen;
};

// Reads the state file. A missing file gives an empty State (no file is
// created). Errors: "reading state file {path}" (with the system error) and
// "could not parse state file {path}" (no cause). A legacy file is filed
// under legacy_feed_key.
Result<State> load_state(const std::string& path, const std::string& legacy_feed_key);

// Writes the whole State to temp_state_path(path) (whatever stood there is
// removed first, never followed or written through; the new file gets the
// permission bits of the file at path, or 0600 for a new one), flushes it to
// stable storage, renames it over path and flushes the directory: after a
// crash or power loss path holds the old or the new complete text. Errors:
// "writing temp state file {temp}" and "renaming temp state file into
// {path}" (also when the directory flush fails), each with the system error
// beneath. A failure removes the temporary file and never changes the
// in-memory State.
Result<void> save_state(const State& state, const std::string& path);

// Whether save_state can create its temporary file beside path: creates it
// and removes it again, touching nothing else. Error: "state file {path}
// cannot be saved", with the "writing temp state file {temp}" error beneath.
Result<void> check_state_writable(const std::string& path);

// The byte-exact pretty JSON form of a State (no trailing newline).
std::string write_state_json(const State& state);

// The same text handed to drain in consecutive pieces, each at least chunk
// bytes long except the last (a piece ends after a whole element). Returns
// false as soon as drain does, leaving the text incomplete.
bool write_state_json_chunked(const State& state, size_t chunk, const std::function<bool(std::string_view)>& drain);

// path with the extension of its final name replaced by "json.tmp", or
// ".json.tmp" appended when the name has none (a leading dot does not start
// one): state.json, state and .state give state.json.tmp, state.json.tmp and
// .state.json.tmp. A path without a final name (empty, "/", ending in "/",
// "." or "..") is returned unchanged.
std::string temp_state_path(const std::string& path);

// Item-key normalisation (scheme and host dropped from URLs with a path,
// trailing '/' removed). Also used for every item key.
std::string normalize_key(std::string_view text);

// Files the flat legacy seen set under legacy_feed_key, as it is. Logs
// INFO "migrated legacy flat state into per-feed format" (migrated, feed).
State migrate_legacy_state(LegacyState legacy, const std::string& legacy_feed_key);

// Rewrites seen sets that hold old-form keys (containing "://") into the
// current key form, merging members that become equal. Logs WARN
// "repaired state keys written in an older format" (merged) when any merged.
void repair_seen_keys(State& state);

// Strict readers of the two layouts, without repair or migration: unknown
// keys are skipped, duplicate keys at any level, out-of-range or fractional
// integers, wrong types, trailing text and nesting deeper than
// kMaxStateNesting make the text invalid (std::nullopt).
// REQUIRES: text is valid UTF-8.
inline constexpr size_t kMaxStateNesting = 256;
std::optional<State> parse_state_json(std::string_view text);
std::optional<LegacyState> parse_legacy_state_json(std::string_view text);

// What load_state makes of a file's bytes once read: a repaired State, else
// a migrated LegacyState, else std::nullopt (also for text that is not
// UTF-8). Accepts any bytes.
std::optional<State> parse_state_text(std::string_view text, const std::string& legacy_feed_key);

}  // namespace tarnwick
