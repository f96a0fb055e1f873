// What one pass would do with a feed right now, without doing it: each
// entry of the fetched document with its verdict and, for those that would
// be posted, the exact message text. The verdicts are `tarnwick --explain`'s
// own. Reads the state, never writes it, and posts nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/feeds_file.h"
#include "http/http_client.h"
#include "state/state.h"

namespace tarnwick::editor {

struct PreviewEntry {
    std::string title;
    std::string link;
    std::string date;
    std::string key;      // empty when the entry has none
    std::string verdict;  // verdict_name: "would post", "already seen", "filtered", "too old", ...
    std::string rule;     // the verdict's detail: the filter rule, the age against the limit, ...
    std::optional<std::string> message;  // for "would post": the text that would be posted
};

struct Preview {
    std::string channel_title;
    std::vector<PreviewEntry> entries;  // document order
    std::vector<std::string> notes;     // first sight, burst hold, burst pause
};

// Fetches feed once (a page watch scans its page) and judges every entry
// against state as the feed cycle would at now. Errors are the fetch's.
Result<Preview> preview_feed(HttpClient& client, const Feed& feed, const State& state, bool seed_on_first_run,
                             int64_t now);

}  // namespace tarnwick::editor
