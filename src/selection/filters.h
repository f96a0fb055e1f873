// Feed filters: keyword, category and age tests that split a feed's new
// items into the ones to post and the ones to record as seen unposted.
// Filters cannot fail and read or write no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/feeds_file.h"
#include "selection/keys.h"
#include "selection/verdict.h"

namespace tarnwick {

// The feed field whose test dropped an entry.
enum class FilterRule {
    ExcludeTitles,
    IncludeTitles,
    ExcludeText,
    IncludeText,
    ExcludeCategories,
    IncludeCategories,
    MaxAgeDays,
};

struct FilterRejection {
    FilterRule rule = FilterRule::ExcludeTitles;
    // Exclude lists: the pattern that matched, as written in the feeds file.
    // Include lists: empty (nothing matched).
    std::string pattern;
    // MaxAgeDays: the entry's age in whole days (clamped to the int64 range).
    int64_t age_days = 0;

    bool operator==(const FilterRejection&) const = default;
};

// The rejection as a verdict: Filtered with "exclude_titles matched
// \"storm\"" or "include_categories: nothing matched", or TooOld with
// "5 days old, max_age_days 2".
EntryVerdict rejection_verdict(const FilterRejection& rejection, const Feed& feed);

struct FilterResult {
    std::vector<NewItem> kept;
    std::vector<NewItem> filtered;
    std::vector<FilterRejection> rejections;  // why each of filtered was dropped, same order
    std::vector<size_t> filtered_at;          // each of filtered's place in the input, same order
};

// Every item lands in exactly one list, both in input order. now is Unix
// seconds; any value, like any pub_date, is handled without overflow.
FilterResult apply_filters(const Feed& feed, std::vector<NewItem> items, int64_t now);

// The first test that drops item, in the order apply_filters applies them,
// or std::nullopt when it passes them all.
std::optional<FilterRejection> check_filters(const Feed& feed, const Item& item, int64_t now);

// Whole-word keyword search. haystack must already be ASCII-lowercased;
// pattern is as written in the feeds file ("^" prefix form, plurals "s" and
// "es" tolerated unless its last word is two or more digits or capitals).
// Safe on any bytes, valid UTF-8 or not.
bool keyword_match(std::string_view haystack, std::string_view pattern);

}  // namespace tarnwick
