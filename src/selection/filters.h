// Feed filters: keyword, category and age tests that split a feed's new
// items into the ones to post and the ones to record as seen unposted.
// Filters cannot fail and read or write no state.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "feeds_file/feeds_file.h"
#include "selection/keys.h"

namespace tarnwick {

struct FilterResult {
    std::vector<NewItem> kept;
    std::vector<NewItem> filtered;
};

// Every item lands in exactly one list, both in input order. now is Unix
// seconds; any value, like any pub_date, is handled without overflow.
FilterResult apply_filters(const Feed& feed, std::vector<NewItem> items, int64_t now);

// Whole-word keyword search. haystack must already be ASCII-lowercased;
// pattern is as written in the feeds file ("^" prefix form, plurals "s" and
// "es" tolerated unless its last word is two or more digits or capitals).
// Safe on any bytes, valid UTF-8 or not.
bool keyword_match(std::string_view haystack, std::string_view pattern);

}  // namespace tarnwick
