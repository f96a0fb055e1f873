// Feed filters: keyword, category and age tests.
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

// now is Unix seconds.
FilterResult apply_filters(const Feed& feed, std::vector<NewItem> items, int64_t now);

bool keyword_match(std::string_view haystack, std::string_view pattern);

}  // namespace tarnwick
