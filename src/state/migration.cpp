// Older state layouts: the flat legacy seen set, and item keys stored with
// their full address by earlier versions.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "state/state.h"

namespace tarnwick {

std::string normalize_key(std::string_view text) {
    std::string_view s = trim_unicode_whitespace(text);
    size_t scheme_end = s.find("://");
    if (scheme_end == std::string_view::npos) return std::string(s);
    std::string_view rest = s.substr(scheme_end + 3);
    size_t path_start = rest.find('/');
    if (path_start == std::string_view::npos) return std::string(s);
    std::string_view path = rest.substr(path_start);
    size_t end = path.find_last_not_of('/');
    // A path made only of slashes ("https://example.com/") keeps the whole
    // text: an empty key would merge every such address into one.
    if (end == std::string_view::npos) return std::string(s);
    return std::string(path.substr(0, end + 1));
}

State migrate_legacy_state(LegacyState legacy, const std::string& legacy_feed_key) {
    log_info("migrated legacy flat state into per-feed format",
             {{"migrated", legacy.seen.size()}, {"feed", legacy_feed_key}});
    State state;
    state.feeds[legacy_feed_key].seen = std::move(legacy.seen);
    return state;
}

namespace {

bool is_old_form(std::string_view key) { return key.find("://") != std::string_view::npos; }

// One member in the current key form. A "guid+date" key is "{key}|{date}":
// only its key part is normalised, so the date text survives unchanged.
std::string repaired_key(std::string_view member) {
    size_t bar = member.rfind('|');
    if (bar != std::string_view::npos) {
        std::string_view head = member.substr(0, bar);
        if (is_old_form(head)) {
            std::string key = normalize_key(head);
            key += member.substr(bar);
            return key;
        }
    }
    return normalize_key(member);
}

}  // namespace

void repair_seen_keys(State& state) {
    size_t merged = 0;
    for (auto& [key, feed] : state.feeds) {
        if (std::none_of(feed.seen.begin(), feed.seen.end(), [](std::string_view k) { return is_old_form(k); }))
            continue;
        std::vector<std::string> members;
        members.reserve(feed.seen.size());
        for (const auto& member : feed.seen) members.push_back(repaired_key(member));
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        size_t old_size = feed.seen.size();
        KeySet repaired;
        for (const auto& m : members) repaired.insert(m);  // ascending: each one is appended
        feed.seen = std::move(repaired);
        merged += old_size - feed.seen.size();
    }
    if (merged > 0) log_warn("repaired state keys written in an older format", {{"merged", merged}});
}

}  // namespace tarnwick
