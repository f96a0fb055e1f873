// What the service remembers about fetching each feed URL across restarts:
// the validators of the last document it dealt with completely (for a
// conditional request) and the earliest time the server asked to be asked
// again. Kept in a file of its own beside the state file (fetch_memo_path);
// losing it costs one full request per feed and nothing else, so it is read
// leniently and never stops the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "config/feeds_file.h"

namespace tarnwick {

// Why a feed is not to be asked before a time: the header that said so.
enum class WaitReason : uint8_t { RetryAfter, MaxAge, Expires };

// "Retry-After", "Cache-Control max-age", "Expires".
std::string_view wait_reason_text(WaitReason reason);

// A feed URL's earliest next request, in Unix seconds.
struct NotBefore {
    int64_t time = 0;
    WaitReason reason = WaitReason::MaxAge;

    bool operator==(const NotBefore&) const = default;
};

// The validators of one feed record's last document.
struct KeptValidators {
    std::string etag;
    std::string last_modified;

    bool operator==(const KeptValidators&) const = default;
};

// Whether a validator may be kept and sent again: at most 1 KiB of visible
// ASCII (blanks allowed inside). Anything else could not be sent back as a
// header as it was received.
bool usable_validator(std::string_view value);

// Held lean for tens of thousands of feeds: validators by the feed record's
// feed_fingerprint (which covers its url), times by a digest of the URL;
// the URLs themselves are not held, the feed list has them.
class FetchMemo {
public:
    // The validators kept for the feed record with this fingerprint, or
    // nullptr.
    const KeptValidators* validators(uint64_t feed) const;
    // Keeps etag and last_modified (either may be empty); both empty, or
    // either unusable, forgets them.
    void keep_validators(uint64_t feed, std::string etag, std::string last_modified);
    void forget_validators(uint64_t feed);

    std::optional<NotBefore> not_before(std::string_view url) const;
    // nullopt clears it.
    void set_not_before(std::string_view url, std::optional<NotBefore> when);

    // Forgets what belongs to no feed record of feeds.
    void prune(const std::vector<Feed>& feeds);

    // Validator sets and times held.
    size_t size() const { return validators_.size() + not_before_.size(); }
    // Whether anything changed since it was loaded or last marked saved.
    bool changed() const { return changed_; }
    void mark_saved() { changed_ = false; }

private:
    std::unordered_map<uint64_t, KeptValidators> validators_;
    std::unordered_map<uint64_t, NotBefore> not_before_;
    bool changed_ = false;
};

// The memo's file for a state file: state_file + ".fetch".
std::string fetch_memo_path(const std::string& state_file);

// Reads the memo. A missing file gives an empty memo, silently; an
// unreadable file, or lines that cannot be read, are left out with one WARN
// "could not read fetch records; those feeds are fetched in full" (path,
// skipped = the number of lines left out, error). Never fails.
FetchMemo load_fetch_memo(const std::string& path);

// The memo's text for the feed records of feeds (what belongs to none is
// left out): a first line {"tarnwick_fetch_records":1}, then one JSON
// object per line: {"url":...,"not_before":N,"reason":"..."} and
// {"url":...,"feed":"<16 hex digits>","etag":...,"last_modified":...}.
std::string write_fetch_memo_text(const FetchMemo& memo, const std::vector<Feed>& feeds);
FetchMemo parse_fetch_memo_text(std::string_view text, size_t* skipped = nullptr);

// Replaces the file whole with write_fetch_memo_text (mode 0600 for a new
// one, as the state file). Errors: "writing temp fetch records {temp}",
// "renaming temp fetch records into {path}", with the system error beneath.
Result<void> save_fetch_memo(const FetchMemo& memo, const std::vector<Feed>& feeds, const std::string& path);

}  // namespace tarnwick
