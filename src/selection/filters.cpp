#include "selection/filters.h"

#include <optional>
#include <string>

#include "common/sys.h"
#include "common/text.h"
#include "text/html_text.h"
#include "retrieval/dates.h"

namespace tarnwick {

namespace {

__extension__ typedef __int128 Int128;


bool is_plural_suffix(std::string_view run) {
    return ascii_iequals(run, "s") || ascii_iequals(run, "es");
}

// A last word like CVE or 2024 names one thing; "CVEs" or "2024s" would be
// a different token, so such patterns get no plural tolerance.
bool tolerates_plural(std::string_view pattern) {
    size_t start = pattern.size();
    while (start > 0 && is_ascii_alnum(static_cast<unsigned char>(pattern[start - 1]))) --start;
    std::string_view last = pattern.substr(start);
    if (last.size() < 2) return true;
    for (char c : last)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return true;
    return false;
}

bool alnum_at(std::string_view s, size_t i) { return i < s.size() && is_ascii_alnum(static_cast<unsigned char>(s[i])); }

// Category tokens: each name split at commas, pieces trimmed and lowered,
// empty pieces dropped.
std::vector<std::string> category_tokens(const Item& item) {
    std::vector<std::string> tokens;
    for (const Category& c : item.categories) {
        std::string_view rest = c.name;
        for (;;) {
            size_t comma = rest.find(',');
            std::string_view piece = trim_unicode_whitespace(rest.substr(0, comma));
            if (!piece.empty()) tokens.push_back(ascii_lower(piece));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return tokens;
}

std::vector<std::string> normalized_categories(const std::vector<std::string>& patterns) {
    std::vector<std::string> out;
    out.reserve(patterns.size());
    for (const std::string& p : patterns) out.push_back(ascii_lower(trim_unicode_whitespace(p)));
    return out;
}

bool any_keyword(const std::vector<std::string>& patterns, std::string_view text) {
    for (const std::string& p : patterns)
        if (keyword_match(text, p)) return true;
    return false;
}

bool any_keyword(const std::vector<std::string>& patterns, std::string_view title, std::string_view body) {
    for (const std::string& p : patterns)
        if (keyword_match(title, p) || keyword_match(body, p)) return true;
    return false;
}

bool any_category(const std::vector<std::string>& patterns, const std::vector<std::string>& tokens) {
    for (const std::string& p : patterns)
        for (const std::string& t : tokens)
            if (p == t) return true;
    return false;
}

// Whole days between the publication time and now, rounded toward zero.
// 128-bit arithmetic: both instants may be anywhere in the int64 range.
bool too_old(int64_t max_age_days, int64_t published, int64_t now) {
    Int128 age_days = (static_cast<Int128>(now) - published) / kSecondsPerDay;
    return static_cast<Int128>(max_age_days) < age_days;
}

}  // namespace

bool keyword_match(std::string_view haystack, std::string_view pattern) {
    std::string_view p = trim_unicode_whitespace(pattern);
    const bool prefix = !p.empty() && p.front() == '^';
    if (prefix) p = trim_unicode_whitespace_start(p.substr(1));
    if (p.empty()) return false;
    const std::string needle = ascii_lower(p);

    if (prefix) {
        std::string_view h = trim_unicode_whitespace_start(haystack);
        return h.starts_with(needle) && !alnum_at(h, needle.size());
    }

    const bool plurals = tolerates_plural(p);
    size_t pos = 0;
    while (pos < haystack.size()) {
        const size_t at = haystack.find(needle, pos);
        if (at == std::string_view::npos) return false;
        const bool boundary = at == 0 || !alnum_at(haystack, at - 1);
        if (boundary) {
            const size_t end = at + needle.size();
            if (!alnum_at(haystack, end)) return true;
            if (plurals) {
                size_t run_end = end;
                while (alnum_at(haystack, run_end)) ++run_end;
                if (is_plural_suffix(haystack.substr(end, run_end - end))) return true;
            }
        }
        // Occurrences may overlap; step over one whole character so a
        // multi-byte needle never starts a search inside a sequence.
        size_t next = at;
        decode_utf8(haystack, next);
        pos = next;
    }
    return false;
}

FilterResult apply_filters(const Feed& feed, std::vector<NewItem> items, int64_t now) {
    FilterResult out;
    const bool no_filters = feed.exclude_titles.empty() && feed.include_titles.empty() &&
                            feed.exclude_text.empty() && feed.include_text.empty() &&
                            feed.exclude_categories.empty() && feed.include_categories.empty() &&
                            !feed.max_age_days;
    if (no_filters) {
        out.kept = std::move(items);
        return out;
    }

    const bool text_lists = !feed.include_text.empty() || !feed.exclude_text.empty();
    const bool category_lists = !feed.include_categories.empty() || !feed.exclude_categories.empty();
    const std::vector<std::string> exclude_categories = normalized_categories(feed.exclude_categories);
    const std::vector<std::string> include_categories = normalized_categories(feed.include_categories);

    auto passes = [&](const Item& item) {
        const std::string title = item.title ? ascii_lower(*item.title) : std::string();
        if (any_keyword(feed.exclude_titles, title)) return false;
        if (!feed.include_titles.empty() && !any_keyword(feed.include_titles, title)) return false;

        if (text_lists) {
            const std::string body = item.description ? ascii_lower(strip_html(*item.description)) : std::string();
            if (any_keyword(feed.exclude_text, title, body)) return false;
            if (!feed.include_text.empty() && !any_keyword(feed.include_text, title, body)) return false;
        }

        if (category_lists) {
            const std::vector<std::string> tokens = category_tokens(item);
            if (any_category(exclude_categories, tokens)) return false;
            if (!include_categories.empty() && !any_category(include_categories, tokens)) return false;
        }

        if (feed.max_age_days && item.pub_date) {
            // An unparsable date counts as no date: the item passes.
            if (std::optional<DateTime> published = parse_rfc2822(*item.pub_date))
                if (too_old(*feed.max_age_days, published->unix_seconds, now)) return false;
        }
        return true;
    };

    for (NewItem& n : items) (passes(n.item) ? out.kept : out.filtered).push_back(std::move(n));
    return out;
}

}  // namespace tarnwick
