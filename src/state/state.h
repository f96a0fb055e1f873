// The state file: what the service has dealt with, kept across restarts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file_lock.h"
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
// "could not parse state file {path}" (with parse_state_text's reason and
// position beneath). A legacy file is filed under legacy_feed_key.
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

// A state file must not be a symbolic link: a save renames a new file over
// path, which would replace the link by a plain file and leave its target
// behind, stale, without a word. The service refuses such a path at
// start-up instead. Error: "state file {path} is a symbolic link (to
// {target}); set STATE_FILE to the file itself".
Result<void> check_state_not_symlink(const std::string& path);

// Whether save_state can create its temporary file beside path: first
// check_state_not_symlink, then creates the temporary file and removes it
// again, touching nothing else. Error: that of check_state_not_symlink, or
// "state file {path} cannot be saved", with the "writing temp state file
// {temp}" error beneath.
Result<void> check_state_writable(const std::string& path);

// The lock file beside the state file: path + ".lock".
std::string state_lock_path(const std::string& path);

// Takes the lock that makes this process the only one working on the state
// file at path: an flock on state_lock_path(path), never on the state file
// itself, which every save replaces. Held until the returned lock is
// destroyed or the process ends; not held when another process holds it
// (state_in_use then names it). Error: "locking state file {path}" with the
// system error.
Result<FileLock> lock_state_file(const std::string& path);

// "state file {path} is in use by another tarnwick process", with
// " (pid {pid})" when the holder is known.
Error state_in_use(const std::string& path, std::optional<long> holder);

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

// The state file at path read as it streams in, piece by piece, without
// holding its text: the State when the file is valid UTF-8 throughout and
// holds the current layout, not yet repaired (repair_seen_keys); else
// std::nullopt (a missing or unreadable file, a legacy file, any fault),
// and parse_state_text is to judge the whole text and word the error.
std::optional<State> stream_state_file(const std::string& path);

// What load_state makes of a file's bytes once read: a repaired State, else
// a migrated LegacyState. Accepts any bytes. Error: why the text is neither,
// and where, as "{reason} at line {line} column {column}" (1-based, columns
// in characters): the JSON syntax error ("EOF while parsing an object",
// "expected value, found a byte-order mark (U+FEFF)", "trailing
// characters"), "duplicate field `{key}`", "missing field `{name}`",
// "invalid type: ...", "NUL byte in the text", "invalid UTF-8". A file
// without feeds that has the legacy seen list is judged as a legacy file.
Result<State> parse_state_text(std::string_view text, const std::string& legacy_feed_key);

}  // namespace tarnwick
