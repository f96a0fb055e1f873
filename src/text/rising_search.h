// A forward search asked again and again from positions that never go
// down, as the page scans and the heading scan do. When the first hit at or
// after `from` is r, it is also the first hit at or after any p in
// [from, r], so the last answer is reused until the position passes it: each
// byte is then searched at most once, however often the search is asked,
// and a page built to make the scans quadratic costs one pass per needle.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace tarnwick {

// Find: size_t(size_t from), the first hit at or after from, or npos.
template <class Find>
class RisingSearch {
public:
    explicit RisingSearch(Find find) : find_(std::move(find)) {}

    // REQUIRES: from is not below the from of any earlier call.
    size_t at_or_after(size_t from) {
        if (!valid_ || (hit_ != std::string_view::npos && hit_ < from)) {
            hit_ = find_(from);
            valid_ = true;
        }
        return hit_;
    }

private:
    Find find_;
    bool valid_ = false;
    size_t hit_ = std::string_view::npos;
};

// The rising search for needle in haystack. Both must outlive the search.
inline auto rising_substring_search(std::string_view haystack, std::string_view needle) {
    return RisingSearch([haystack, needle](size_t from) { return haystack.find(needle, from); });
}

}  // namespace tarnwick
