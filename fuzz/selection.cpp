// Keyword patterns (feeds file) and item keys (feeds) over arbitrary bytes:
// no crash and no out-of-range read on any input, UTF-8 or not. The input
// is a pattern, a NUL byte, then a haystack.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "common/text.h"
#include "selection/filters.h"
#include "selection/keys.h"
#include "state/state.h"

using namespace tarnwick;
using tarnwick::fuzzing::check;

namespace {

// The needle keyword_match derives from a pattern.
std::string_view pattern_core(std::string_view pattern) {
    std::string_view p = trim_unicode_whitespace(pattern);
    if (!p.empty() && p.front() == '^') p = trim_unicode_whitespace_start(p.substr(1));
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string_view pattern = input.substr(0, nul);
    const std::string_view haystack = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    (void)keyword_match(ascii_lower(haystack), pattern);
    (void)keyword_match(haystack, pattern);  // not lowered: outside the contract, still safe
    // A pattern always finds its own needle as a whole haystack.
    if (const std::string_view core = pattern_core(pattern); !core.empty())
        check(keyword_match(ascii_lower(core), pattern));

    // normalize_key only ever cuts: its key is a piece of its input.
    const std::string key = normalize_key(input);
    check(input.find(key) != std::string_view::npos);

    Feed feed;
    feed.url = "https://example.com/feed";
    feed.dedup = DedupMode::GuidDate;
    Item item;
    item.title = std::string(pattern);
    item.pub_date = std::string(haystack);
    check(item_key(feed, item).has_value());
    feed.dedup_group = "group";
    check(item_key(feed, item).has_value());
    return 0;
}
