#include "retrieval/discovery.h"

#include <array>

#include "common/text.h"
#include "readers/encoding.h"
#include "readers/feed_parser.h"
#include "retrieval/fetch.h"

namespace tarnwick {

namespace {


// Where sites usually publish their feed, tried in this order.
constexpr std::array<std::string_view, 14> kCommonPaths = {
    "/feed",       "/feed/",           "/rss",        "/rss.xml",        "/feed.xml",
    "/index.xml",  "/atom.xml",        "/blog/feed",  "/blog/feed/",     "/blog/rss.xml",
    "/blog/index.xml", "/changelog/rss.xml", "/news/feed/", "/?feed=rss2",
};

std::string_view site_base(std::string_view site) {
    while (!site.empty() && site.back() == '/') site.remove_suffix(1);
    return site;
}

// The value after "href=", delimited by whatever character follows it (a
// quote as a rule, but an unquoted value is cut the same way).
std::optional<std::string_view> delimited_href(std::string_view tag, std::string_view lower_tag) {
    size_t h = lower_tag.find("href=");
    if (h == npos) return std::nullopt;
    std::string_view rest = tag.substr(h + 5);  // holds at least the closing '>'
    size_t width = 0;
    decode_utf8(rest, width);
    std::string_view delimiter = rest.substr(0, width);
    size_t close = rest.find(delimiter, width);
    if (close == npos) return std::nullopt;
    return rest.substr(width, close - width);
}

std::string resolve_feed_link(std::string_view href, std::string_view base) {
    if (href.starts_with("http")) return std::string(href);
    std::string out(base);
    if (!href.starts_with("/")) out += '/';
    out += href;
    return out;
}

// One probe: a 2xx answer whose body parses as a feed with entries. Bodies
// of other answers are never read.
bool serves_feed(HttpClient& client, const std::string& url) {
    auto response = client.get(url, BodyPolicy::OnlySuccess);
    if (!response || response->status < 200 || response->status > 299) return false;
    auto channel = parse_feed(response->body);
    return channel && !channel->items.empty();
}

}  // namespace

std::vector<std::string> find_feed_links(std::string_view page, std::string_view base) {
    std::vector<std::string> links;
    std::string lower = ascii_lower(page);
    size_t pos = 0;
    for (;;) {
        size_t open = lower.find("<link", pos);
        if (open == npos) break;
        size_t gt = page.find('>', open);
        if (gt == npos) break;
        pos = gt + 1;
        std::string_view lower_tag = std::string_view(lower).substr(open, pos - open);
        if (lower_tag.find("application/rss+xml") == npos && lower_tag.find("application/atom+xml") == npos)
            continue;
        auto href = delimited_href(page.substr(open, pos - open), lower_tag);
        if (href) links.push_back(resolve_feed_link(*href, base));
    }
    return links;
}

std::optional<std::string> discover_feed(HttpClient& client, const Watch& watch) {
    std::string_view base = site_base(watch.site);
    std::vector<std::string> candidates = watch.candidates;
    // The page is searched whatever its status: error pages often carry the
    // site's usual <head>, feed links included.
    if (auto page = client.get(watch.site, BodyPolicy::Always)) {
        std::string text = decode_body_text(page->body, page->content_type);
        for (auto& link : find_feed_links(text, base)) candidates.push_back(std::move(link));
    }
    for (std::string_view path : kCommonPaths) {
        std::string url(base);
        url += path;
        candidates.push_back(std::move(url));
    }
    for (const auto& candidate : candidates)
        if (serves_feed(client, candidate)) return candidate;
    return std::nullopt;
}

}  // namespace tarnwick
