#include "retrieval/page_watch.h"

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "retrieval/fetch.h"
#include "text/html_text.h"
#include "text/rising_search.h"

namespace tarnwick {

namespace {


// ASCII case folded hashing and equality of the titles of a list of items,
// so the set of taken texts holds indices instead of lowered copies.
struct FoldedTitleHash {
    const std::vector<Item>* items;
    size_t operator()(size_t i) const {
        size_t h = 14695981039346656037ull;  // FNV-1a
        for (char c : *(*items)[i].title) h = (h ^ static_cast<unsigned char>(ascii_lower(c))) * 1099511628211ull;
        return h;
    }
};
struct FoldedTitleEqual {
    const std::vector<Item>* items;
    bool operator()(size_t a, size_t b) const { return ascii_iequals(*(*items)[a].title, *(*items)[b].title); }
};

// The scan's entries, first occurrence of each text (ASCII case folded) wins.
class EntryList {
public:
    // capacity: the most entries expected (a sizing hint only).
    explicit EntryList(size_t capacity)
        : taken_(capacity, FoldedTitleHash{&items_}, FoldedTitleEqual{&items_}) {
        items_.reserve(capacity);
    }
    EntryList(const EntryList&) = delete;  // the set points at items_
    EntryList& operator=(const EntryList&) = delete;

    void add_entry(std::string title, std::string link) {
        Item& item = items_.emplace_back();
        item.guid = title;
        item.title = std::move(title);
        item.link = std::move(link);
        if (!taken_.insert(items_.size() - 1).second) items_.pop_back();
    }

    std::vector<Item> take() && { return std::move(items_); }

private:
    std::vector<Item> items_;
    std::unordered_set<size_t, FoldedTitleHash, FoldedTitleEqual> taken_;
};

struct PageLink {
    std::string_view href;  // as written, in the page
    std::string text;
};

uint8_t heading_levels(const std::vector<std::string>& headings) {
    uint8_t mask = 0;
    for (const auto& entry : headings) {
        std::string name = ascii_lower(trim_unicode_whitespace(entry));
        if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '4')
            mask = static_cast<uint8_t>(mask | (1u << (name[1] - '0')));
    }
    return mask;
}

// The first word of s separated by Unicode white space ("" when s is blank).
std::string_view first_word(std::string_view s) {
    size_t i = 0;
    size_t start = npos;
    while (i < s.size()) {
        size_t at = i;
        bool space = is_unicode_whitespace(decode_utf8(s, i));
        if (space && start != npos) return s.substr(start, at - start);
        if (!space && start == npos) start = at;
    }
    return start == npos ? std::string_view{} : s.substr(start);
}

std::string_view href_of_tag(std::string_view tag, std::string_view lower_tag) {
    size_t h = lower_tag.find("href=");
    if (h == npos) return {};
    std::string_view rest = tag.substr(h + 5);
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
        size_t close = rest.find(rest[0], 1);
        // Unterminated: the rest of the tag, its closing '>' included.
        return close == npos ? rest.substr(1) : rest.substr(1, close - 1);
    }
    std::string_view word = first_word(rest);
    while (!word.empty() && word.back() == '>') word.remove_suffix(1);
    return word;
}

// Link contents overlap only when anchors are nested or left unclosed: each
// such anchor's text runs on to the same later "</a>". Taken literally that
// makes the texts (and the work) grow with the square of the page, so a
// hostile page could exhaust memory. Well-formed pages hand html_to_text at
// most the page once; past this allowance a link's text also stops at the
// next "<a ", which keeps the total linear.
size_t link_text_allowance(size_t page_size) { return page_size + (size_t{1} << 20); }

// The page's links whose href passes `wanted`, in page order. Links without
// text or href are left out.
template <class Wanted>
std::vector<PageLink> collect_links(std::string_view page, std::string_view lower, Wanted wanted) {
    std::vector<PageLink> links;
    auto next_open = rising_substring_search(lower, "<a ");
    auto next_close = rising_substring_search(lower, "</a>");
    size_t allowance = link_text_allowance(page.size());
    size_t pos = 0;
    for (;;) {
        size_t open = next_open.at_or_after(pos);
        if (open == npos) break;
        size_t gt = page.find('>', open);
        if (gt == npos) break;
        pos = gt + 1;
        std::string_view href = href_of_tag(page.substr(open, pos - open), lower.substr(open, pos - open));
        if (href.empty() || !wanted(href)) continue;
        size_t close = next_close.at_or_after(pos);
        if (close == npos) continue;
        size_t end = close;
        if (end - pos > allowance) {
            allowance = 0;
            size_t nested = next_open.at_or_after(pos);
            if (nested < end) end = nested;
        } else {
            allowance -= end - pos;
        }
        std::string text = html_to_text(page.substr(pos, end - pos));
        if (!text.empty()) links.push_back(PageLink{href, std::move(text)});
    }
    return links;
}

// Everything before the first '/' after "://"; without one, the whole URL
// less its trailing slashes. Relative hrefs join this origin, never the
// page's directory.
std::string_view page_origin(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme != npos) {
        size_t slash = url.find('/', scheme + 3);
        if (slash != npos) return url.substr(0, slash);
    }
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url;
}

std::string resolve_href(std::string_view origin, std::string_view href) {
    if (href.starts_with("http://") || href.starts_with("https://")) return std::string(href);
    std::string out(origin);
    if (href.starts_with("/")) {
        out += href;
        return out;
    }
    while (href.starts_with("./")) href.remove_prefix(2);
    out += '/';
    out += href;
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != npos; }

std::vector<Item> scan_headings(const std::string& url, std::string_view page, const PageWatch& settings) {
    uint8_t levels = heading_levels(settings.headings);
    if (levels == 0) return {};
    std::vector<Heading> headings = extract_headings(page);
    std::erase_if(headings, [levels](const Heading& h) {
        // Coloured blocks (level 0) are never selected.
        return h.level < 1 || h.level > 4 || ((levels >> h.level) & 1u) == 0;
    });
    EntryList entries(headings.size());
    for (auto& heading : headings) entries.add_entry(std::move(heading.text), url);
    return std::move(entries).take();
}

std::vector<Item> scan_links(const std::string& url, std::string_view page, const PageWatch& settings) {
    std::string lower = ascii_lower(page);
    const std::string& prefix = *settings.link_prefix;
    std::vector<PageLink> links = collect_links(page, lower, [&](std::string_view href) {
        for (const auto& ex : settings.link_exclude)
            if (contains(href, ex)) return false;
        return contains(href, prefix);
    });
    std::string_view origin = page_origin(url);
    EntryList entries(links.size());
    for (auto& link : links) entries.add_entry(std::move(link.text), resolve_href(origin, link.href));
    return std::move(entries).take();
}

}  // namespace

Channel scan_page(const std::string& url, std::string_view page, const PageWatch& settings) {
    Channel channel;
    channel.title = url;
    channel.link = url;
    channel.items = settings.link_prefix ? scan_links(url, page, settings) : scan_headings(url, page, settings);
    return channel;
}

Channel watch_page(const std::string& url, std::string_view page, const PageWatch& settings) {
    Channel channel = scan_page(url, page, settings);
    if (channel.items.empty()) log_warn("page watch found no entries, check the headings setting", {{"url", url}});
    return channel;
}

Result<Channel> fetch_page_watch(HttpClient& client, const std::string& url, const PageWatch& settings) {
    std::string page = TRY(fetch_page_text(client, url));
    return watch_page(url, page, settings);
}

}  // namespace tarnwick
