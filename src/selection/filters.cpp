/*
 * Decides item by item whether a feed's title, text, category and age filters reject an entry.
 * FeedFilters prepares the feed's settings once. Its check applies the rules in a fixed order:
 * titles, then text, then categories, then age. It reports only the first rule that rejects.
 * apply_filters splits items into kept and filtered in input order, keeping each rejection and
 * original index alongside. keyword_match does word-boundary matching, with a leading ^ anchoring
 * to the start and optional plural tolerance. rejection_verdict turns a rejection into a verdict
 * and a readable reason.
 */
#include "selection/filters.h"

#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/sys.h"
#include "common/text.h"
#include "text/html_text.h"
#include "readers/dates.h"

namespace tarnwick {

namespace {

__extension__ typedef __int128 Int128;

bool is_plural_suffix(std::string_view run) {
    return ascii_iequals(run, "s") || ascii_iequals(run, "es");
}

// A last word like CVE or 2024 names one thing; "CVEs" or "2024s" would be
// a different token, so such patterns get no plural tolerance.
bool tolerates_plural(std::string_view pattern) {
    // Walks back over the trailing ASCII alphanumeric run to find the last word. For "Linux CVE"
    // that is "CVE": it is all upper case, so there is no plural tolerance. For "cve" or "C++"
    // (empty last word) plurals are tolerated, while "2024" is all digits and gets none.
    size_t start = pattern.size();
    while (start > 0 && is_ascii_alnum(static_cast<unsigned char>(pattern[start - 1]))) --start;
    std::string_view last = pattern.substr(start);
    if (last.size() < 2) return true;
    for (char c : last)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return true;
    return false;
}

// Positions past the end count as non-alphanumeric, so the end of the text is a word boundary.
bool alnum_at(std::string_view s, size_t i) { return i < s.size() && is_ascii_alnum(static_cast<unsigned char>(s[i])); }

// Category tokens: each name split at commas, pieces trimmed and lowered,
// empty pieces dropped.
std::vector<std::string> category_tokens(const Item& item) {
    std::vector<std::string> tokens;
    for (const Category& c : item.categories) {
        // Splits at every comma, so "Tech, Linux,,News" yields "tech", "linux" and "news".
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
    // Patterns are trimmed and lowered to compare equal with tokens from category_tokens. One
    // entry is kept per pattern, in order, so indices still match the feed's list.
    for (const std::string& p : patterns) out.push_back(ascii_lower(trim_unicode_whitespace(p)));
    return out;
}

// Returns a pointer into patterns, so a rejection can quote the first pattern that matched.
const std::string* any_keyword(const std::vector<std::string>& patterns, std::string_view text) {
    for (const std::string& p : patterns)
        if (keyword_match(text, p)) return &p;
    return nullptr;
}

const std::string* any_keyword(const std::vector<std::string>& patterns, std::string_view title,
                               std::string_view body) {
    for (const std::string& p : patterns)
        if (keyword_match(title, p) || keyword_match(body, p)) return &p;
    return nullptr;
}

// The index of the first pattern equal to a token, or npos.
size_t any_category(const std::vector<std::string>& patterns, const std::vector<std::string>& tokens) {
    // Pattern order decides: the lowest matching pattern index is returned, whatever the token
    // order.
    for (size_t i = 0; i < patterns.size(); ++i)
        for (const std::string& t : tokens)
            if (patterns[i] == t) return i;
    return std::string::npos;
}

// Whole days between the publication time and now, rounded toward zero.
// 128-bit arithmetic: both instants may be anywhere in the int64 range.
Int128 age_in_days(int64_t published, int64_t now) {
    // Division truncates toward zero: 1.9 days gives 1, and a future date gives zero or a negative
    // age.
    return (static_cast<Int128>(now) - published) / kSecondsPerDay;
}

int64_t clamp_to_int64(Int128 v) {
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// A feed's filter settings, prepared once for all its items.
class FeedFilters {
public:
    // none_ lets check and apply_filters skip all per-item work. The two list flags gate the
    // costlier HTML stripping and category splitting.
    explicit FeedFilters(const Feed& feed)
        : feed_(feed),
          none_(feed.exclude_titles.empty() && feed.include_titles.empty() && feed.exclude_text.empty() &&
                feed.include_text.empty() && feed.exclude_categories.empty() && feed.include_categories.empty() &&
                !feed.max_age_days),
          text_lists_(!feed.include_text.empty() || !feed.exclude_text.empty()),
          category_lists_(!feed.include_categories.empty() || !feed.exclude_categories.empty()),
          exclude_categories_(normalized_categories(feed.exclude_categories)),
          include_categories_(normalized_categories(feed.include_categories)) {}

    bool none() const { return none_; }

    std::optional<FilterRejection> check(const Item& item, int64_t now) const {
        if (none_) return std::nullopt;
        // A missing title becomes empty text, which matches no keyword, so such an item fails any
        // non-empty include_titles.
        const std::string title = item.title ? ascii_lower(*item.title) : std::string();
        if (const std::string* p = any_keyword(feed_.exclude_titles, title))
            return FilterRejection{FilterRule::ExcludeTitles, *p};
        if (!feed_.include_titles.empty() && !any_keyword(feed_.include_titles, title))
            return FilterRejection{FilterRule::IncludeTitles, {}};

        if (text_lists_) {
            // The text rules search both the lowered title and the description with its HTML
            // stripped and lowered.
            const std::string body = item.description ? ascii_lower(strip_html(*item.description)) : std::string();
            if (const std::string* p = any_keyword(feed_.exclude_text, title, body))
                return FilterRejection{FilterRule::ExcludeText, *p};
            if (!feed_.include_text.empty() && !any_keyword(feed_.include_text, title, body))
                return FilterRejection{FilterRule::IncludeText, {}};
        }

        if (category_lists_) {
            const std::vector<std::string> tokens = category_tokens(item);
            if (size_t i = any_category(exclude_categories_, tokens); i != std::string::npos)
                return FilterRejection{FilterRule::ExcludeCategories, feed_.exclude_categories[i]};
            if (!include_categories_.empty() && any_category(include_categories_, tokens) == std::string::npos)
                return FilterRejection{FilterRule::IncludeCategories, {}};
        }

        // The age rule needs both a max_age_days setting and a date on the item.
        if (feed_.max_age_days && item.pub_date) {
            // An unparsable date counts as no date: the item passes.
            if (std::optional<DateTime> published = parse_rfc2822(*item.pub_date)) {
                const Int128 age = age_in_days(published->unix_seconds, now);
                // Only a strictly greater age rejects. With max 7, an item 7.9 days old has age 7
                // and passes, while 8 days is rejected.
                if (static_cast<Int128>(*feed_.max_age_days) < age)
                    return FilterRejection{FilterRule::MaxAgeDays, {}, clamp_to_int64(age)};
            }
        }
        return std::nullopt;
    }

private:
    const Feed& feed_;
    bool none_;
    bool text_lists_;
    bool category_lists_;
    std::vector<std::string> exclude_categories_;
    std::vector<std::string> include_categories_;
};

std::string_view rule_field(FilterRule rule) {
    switch (rule) {
        case FilterRule::ExcludeTitles: return "exclude_titles";
        case FilterRule::IncludeTitles: return "include_titles";
        case FilterRule::ExcludeText: return "exclude_text";
        case FilterRule::IncludeText: return "include_text";
        case FilterRule::ExcludeCategories: return "exclude_categories";
        case FilterRule::IncludeCategories: return "include_categories";
        case FilterRule::MaxAgeDays: return "max_age_days";
    }
    // A value outside the listed enumerators yields an empty field name.
    return "";
}

}  // namespace

bool keyword_match(std::string_view haystack, std::string_view pattern) {
    std::string_view p = trim_unicode_whitespace(pattern);
    const bool prefix = !p.empty() && p.front() == '^';
    if (prefix) p = trim_unicode_whitespace_start(p.substr(1));
    // A pattern that is blank or only "^" matches nothing.
    if (p.empty()) return false;
    // Only the needle is lowered here; the callers in this file pass already lowered text.
    const std::string needle = ascii_lower(p);

    if (prefix) {
        std::string_view h = trim_unicode_whitespace_start(haystack);
        // The prefix form has no plural tolerance: "^rust" matches "rust: news" but not
        // "rustacean" or "rusts".
        return h.starts_with(needle) && !alnum_at(h, needle.size());
    }

    const bool plurals = tolerates_plural(p);
    size_t pos = 0;
    while (pos < haystack.size()) {
        const size_t at = haystack.find(needle, pos);
        if (at == std::string_view::npos) return false;
        // The match must start at the beginning of the text or after a non-alphanumeric byte, so
        // "bug" does not match inside "debug".
        const bool boundary = at == 0 || !alnum_at(haystack, at - 1);
        if (boundary) {
            const size_t end = at + needle.size();
            if (!alnum_at(haystack, end)) return true;
            if (plurals) {
                size_t run_end = end;
                while (alnum_at(haystack, run_end)) ++run_end;
                // Only an "s" or "es" tail is accepted: "bug" matches "bugs", but not "bugle"
                // (tail "le").
                if (is_plural_suffix(haystack.substr(end, run_end - end))) return true;
            }
        }
        // Occurrences may overlap; step over one whole character so a
        // multi-byte needle never starts a search inside a sequence.
        size_t next = at;
        // decode_utf8 advances next past the one character at the failed match.
        decode_utf8(haystack, next);
        pos = next;
    }
    return false;
}

EntryVerdict rejection_verdict(const FilterRejection& rejection, const Feed& feed) {
    switch (rejection.rule) {
        case FilterRule::MaxAgeDays:
            // For an age of 12 days and max 7, the reason reads "12 days old, max_age_days 7".
            return {Verdict::TooOld, fmt::format("{} days old, max_age_days {}", rejection.age_days,
                                                 feed.max_age_days.value_or(0))};
        case FilterRule::IncludeTitles:
        case FilterRule::IncludeText:
        case FilterRule::IncludeCategories:
            // Include rules name no pattern, since none matched.
            return {Verdict::Filtered, fmt::format("{}: nothing matched", rule_field(rejection.rule))};
        default:
            return {Verdict::Filtered, fmt::format("{} matched \"{}\"", rule_field(rejection.rule), rejection.pattern)};
    }
}

FilterResult apply_filters(const Feed& feed, std::vector<NewItem> items, int64_t now) {
    FilterResult out;
    const FeedFilters filters(feed);
    // Without filters the whole vector is moved into kept unchanged.
    if (filters.none()) {
        out.kept = std::move(items);
        return out;
    }
    for (size_t i = 0; i < items.size(); ++i) {
        NewItem& n = items[i];
        if (std::optional<FilterRejection> rejected = filters.check(n.item, now)) {
            out.filtered.push_back(std::move(n));
            out.rejections.push_back(std::move(*rejected));
            // filtered, rejections and filtered_at stay parallel, and filtered_at holds each
            // item's index in the input.
            out.filtered_at.push_back(i);
        } else {
            out.kept.push_back(std::move(n));
        }
    }
    return out;
}

std::optional<FilterRejection> check_filters(const Feed& feed, const Item& item, int64_t now) {
    // Builds the prepared filters for this one item; apply_filters prepares them once for a whole
    // batch.
    return FeedFilters(feed).check(item, now);
}

}  // namespace tarnwick
