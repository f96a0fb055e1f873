// Page scans over arbitrary bytes: scan_page in both modes and
// find_feed_links must never crash, hang or break their own guarantees.
//
// Input: one flag byte (bit 0: links mode; bits 1-2: the page URL), then
// settings lines up to the first NUL (links mode: the prefix, then exclude
// entries; headings mode: heading names), then the page.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "check.h"
#include "common/text.h"
#include "retrieval/discovery.h"
#include "retrieval/page_watch.h"

using namespace tarnwick;
using tarnwick::fuzzing::check;

namespace {

size_t count_link_tags(std::string_view page) {
    const std::string lower = ascii_lower(page);
    size_t n = 0;
    for (size_t at = lower.find("<link"); at != std::string::npos; at = lower.find("<link", at + 1)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const uint8_t flags = data[0];
    input.remove_prefix(1);

    static const std::string kUrls[] = {"https://example.org/news/list.html", "https://example.org", "example.org//",
                                        ""};
    const std::string& url = kUrls[(flags >> 1) & 3];

    std::string_view settings_text;
    std::string_view page = input;
    if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
        settings_text = input.substr(0, nul);
        page = input.substr(nul + 1);
    }
    std::vector<std::string> lines;
    while (!settings_text.empty()) {
        size_t nl = settings_text.find('\n');
        lines.emplace_back(settings_text.substr(0, nl));
        settings_text.remove_prefix(nl == std::string_view::npos ? settings_text.size() : nl + 1);
    }

    PageWatch settings;
    const bool links = flags & 1;
    if (links) {
        settings.link_prefix = lines.empty() ? "" : lines[0];
        if (!lines.empty()) settings.link_exclude.assign(lines.begin() + 1, lines.end());
    } else if (!lines.empty()) {
        settings.headings = lines;
    }

    Channel channel = scan_page(url, page, settings);
    check(channel.title == url && channel.link == url);
    std::unordered_set<std::string> seen;
    for (const auto& item : channel.items) {
        check(item.title && !item.title->empty() && item.guid == item.title && item.link);
        check(!item.description && !item.content && !item.pub_date && item.categories.empty());
        check(seen.insert(ascii_lower(*item.title)).second);
        if (!links) check(*item.link == url);
    }

    // Every link is an href of the page: taken unchanged, or joined to the
    // base with one '/' between them. No more links than link tags.
    const std::string_view base = "https://example.org/blog";
    const std::vector<std::string> feed_links = find_feed_links(page, base);
    check(feed_links.size() <= count_link_tags(page));
    for (const auto& link : feed_links) {
        if (link.starts_with("http") && page.find(link) != std::string_view::npos) continue;
        check(link.starts_with(base));
        const std::string_view joined = std::string_view(link).substr(base.size());
        check(joined.starts_with('/'));
        check(page.find(joined) != std::string_view::npos || page.find(joined.substr(1)) != std::string_view::npos);
    }
    return 0;
}
