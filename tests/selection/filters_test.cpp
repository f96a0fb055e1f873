/*
 * Tests keyword matching and the per-feed filter pass. keyword_match decides whether a pattern
 * occurs as a whole word in a text, with plural and caret-prefix rules. apply_filters splits a
 * batch of NewItems into kept and filtered lists by a Feed's title, text, category and age
 * settings, recording one FilterRejection per filtered item. rejection_verdict and describe turn
 * such a rejection into words, and check_filters gives the same judgment for a single item. The
 * table tests configure a fresh Feed through a function and compare keys, which are the item
 * titles.
 */
#include "selection/filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

struct MatchCase {
    const char* name;
    std::string haystack;
    std::string pattern;
    bool want;
};

TEST(KeywordMatch, FollowsTheWholeWordPluralAndPrefixRules) {
    // The cases show that matching ignores case, needs a word boundary on each side, and tries
    // later occurrences until one fits. A trailing s or es is accepted only as the whole rest of
    // the word, so buseses fails. It is accepted only when the pattern's last word is neither all
    // capitals (CVE, CVE-2024) nor multi-digit (15); a single digit like 5 and a mixed-case Bus
    // still take it.
    const MatchCase cases[] = {
        {"plural s tolerated", "new cves published", "cve", true},
        {"capitals take no plural", "new cves published", "CVE", false},
        {"plural es tolerated", "three buses late", "bus", true},
        {"other runs are not plurals", "catsup recall", "cat", false},
        {"no boundary before", "concat tool", "cat", false},
        {"later occurrence matches", "big cat, small cat", "cat", true},
        {"digit last word takes no plural", "iphone 15s review", "iphone 15", false},
        {"prefix pattern", "breaking: storm", "^breaking", true},
        {"prefix followed by a letter", "breakingnews daily", "^breaking", false},
        {"prefix with punctuation then letter", "re:hello", "^re:", false},
        {"non-ASCII letter separates words", "café opens", "caf", true},
        {"empty pattern", "any text", "", false},
        {"blank pattern", "any text", " \t\u3000 ", false},
        {"lone caret", "any text", "^", false},
        {"caret and blanks", "any text", " ^  ", false},
        // Beyond the documented examples.
        {"single digit takes plurals", "top 5s of the week", "5", true},
        {"mixed-case last word takes plurals", "three buses late", "Bus", true},
        {"all-caps word after a hyphen", "cve-2024s list", "CVE-2024", false},
        {"pattern trimmed of white space", "the cat sat", "\u00a0 cat \n", true},
        {"whitespace after the caret", "breaking: storm", "^  breaking", true},
        {"prefix skips leading haystack white space", " \u2003breaking: storm", "^breaking", true},
        {"prefix gets no plural", "storms ahead", "^storm", false},
        {"prefix must be at the start", "big storm", "^storm", false},
        {"prefix equal to the whole haystack", "storm", "^Storm", true},
        {"overlapping occurrence found", "xab ab ab", "ab ab", true},
        {"plural run is whole", "cats and dogs", "cat", true},
        {"plural es then more letters", "buseses", "bus", false},
        {"occurrence at the very end", "we like cat", "cat", true},
        {"uppercase pattern lowered", "storm warning", "STORM", true},
        {"continuation byte before is a boundary", "naïve approach", "ve", true},
        {"needle starting with a non-ASCII letter", "un été chaud", "été", true},
        {"non-ASCII needle inside a word", "xété", "été", false},
        {"needle longer than haystack", "ca", "cat", false},
        {"invalid UTF-8 around a word", "\xff\xfe storm \xc3", "storm", true},
        {"invalid UTF-8 needle", "a \xff b", "\xff", true},
    };
    // A leading caret anchors the pattern to the start of the haystack after leading white space,
    // allows no plural, and requires that the next character is not a letter. Patterns are trimmed
    // of Unicode white space, and one that is empty or only a caret matches nothing. Non-ASCII
    // bytes, including invalid UTF-8 and continuation bytes, count as boundaries, so caf matches
    // in café.
    for (const MatchCase& c : cases)
        EXPECT_EQ(keyword_match(c.haystack, c.pattern), c.want) << c.name;
}

// These builders set only the named fields, so filters on other fields find nothing to read.
Item titled(std::string title) {
    Item item;
    item.title = std::move(title);
    return item;
}

Item with_description(std::string title, std::string description) {
    Item item = titled(std::move(title));
    item.description = std::move(description);
    return item;
}

// Each name becomes one Category with its optional second field empty; a single name can still
// hold several comma-separated categories.
Item with_categories(std::string title, std::vector<std::string> names) {
    Item item = titled(std::move(title));
    for (std::string& n : names) item.categories.push_back(Category{std::move(n), std::nullopt});
    return item;
}

// The date is stored as raw text; parsing happens inside the filters, and unparsable text is
// treated like no date.
Item dated(std::string title, std::string pub_date) {
    Item item = titled(std::move(title));
    item.pub_date = std::move(pub_date);
    return item;
}

Item dated_with_category(std::string title, std::string pub_date, std::string category) {
    Item item = dated(std::move(title), std::move(pub_date));
    item.categories.push_back(Category{std::move(category), std::nullopt});
    return item;
}

// Fri, 09 Jan 2026 12:00:00 +0000
constexpr int64_t kNow = 1767960000;
// Used both as max_age_days and as now, so the age arithmetic must neither overflow nor wrap. At
// kMax a 1900 date is too old even though its age exceeds int64, and at kMin a recent item counts
// as being in the future.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct FilterCase {
    const char* name;
    std::function<void(Feed&)> configure;
    std::vector<Item> items;
    std::vector<std::string> want_kept;  // keys, which are the titles here
    // Most cases use kNow; the extreme cases move the clock.
    int64_t now = kNow;
};

std::vector<std::string> keys_of(const std::vector<NewItem>& items) {
    std::vector<std::string> keys;
    for (const NewItem& n : items) keys.push_back(n.key);
    return keys;
}

// Title and text filters follow keyword_match: Brainstorm survives exclude storm, but Storms ahead
// does not. include_text reads the title and the description's plain text, so tags are stripped
// and href attributes go unread. A hyphen is a boundary, so outage-free matches outage. Category
// names are split at commas and trimmed, then compared with the trimmed pattern as whole tokens
// regardless of case, so e-sports is not sports. An item without a title fails include_titles.
TEST(ApplyFilters, SplitsItemsIntoKeptAndFilteredInInputOrder) {
    // Age is the whole days between pub_date and now, truncated toward zero, and an item is kept
    // when that count is at most max_age_days; undated or unparsable items are kept. With 2, an
    // age of 2 days 23 hours counts as 2 and is kept, while exactly 3 days counts as 3 and is
    // dropped, as is 14:00 +0200, the same instant. With 0, future items have a negative count and
    // stay. With -1, 23 hours ahead truncates to 0 and is dropped, while a full day ahead counts
    // as -1 and is kept.
    const FilterCase cases[] = {
        {"no filter settings keep everything", [](Feed&) {},
         {titled("a"), Item{}, dated("c", "not a date")}, {"a", "", "c"}},
        {"exclude_titles rejects a matching word", [](Feed& f) { f.exclude_titles = {"storm"}; },
         {titled("Storm warning"), titled("Sunny days"), titled("Storms ahead"), titled("Brainstorm")},
         {"Sunny days", "Brainstorm"}},
        {"include_titles keeps only matching words", [](Feed& f) { f.include_titles = {"storm", "flood"}; },
         {titled("Storm warning"), titled("Sunny days"), titled("Floods in the north"), Item{}},
         {"Storm warning", "Floods in the north"}},
        {"one word in both title lists filters everything",
         [](Feed& f) {
             // Exclusion drops the matching title and inclusion drops the other, so nothing
             // survives.
             f.include_titles = {"storm"};
             f.exclude_titles = {"storm"};
         },
         {titled("Storm warning"), titled("Sunny days")}, {}},
        {"include_text matches the title without a description", [](Feed& f) { f.include_text = {"outage"}; },
         {titled("Outages in the east"), with_description("Update", "<p>Power <b>OUTAGE</b> downtown</p>"),
          with_description("Weather", "<p>sunny, no outage-free days</p>"), with_description("Calm", "<p>all fine</p>")},
         {"Outages in the east", "Update", "Weather"}},
        {"exclude_text looks at the body's plain text", [](Feed& f) { f.exclude_text = {"recall"}; },
         {with_description("Cars", "<em>Recall</em> of 300 cars"), with_description("Bikes", "<a href=\"/recall\">x</a>"),
          titled("Recall notice")},
         {"Bikes"}},
        {"include_categories splits category names at commas",
         [](Feed& f) { f.include_categories = {" Security "}; },
         {with_categories("a", {"news, security"}), titled("b"), with_categories("c", {"Sports", "Weather"}),
          with_categories("d", {"SECURITY"})},
         {"a", "d"}},
        {"exclude_categories compares whole tokens",
         [](Feed& f) { f.exclude_categories = {"sports"}; },
         {with_categories("a", {"news,SPORTS"}), with_categories("b", {"e-sports"}), titled("c"),
          with_categories("d", {" , ,sports , "})},
         {"b", "c"}},
        {"an empty include pattern accepts nothing", [](Feed& f) { f.include_titles = {" "}; },
         {titled("anything")}, {}},
        {"max_age_days 0 keeps items under a day old and undated ones",
         [](Feed& f) { f.max_age_days = 0; },
         {dated("hour old", "Fri, 09 Jan 2026 11:00:00 +0000"), dated("day old", "Thu, 08 Jan 2026 12:00:00 +0000"),
          titled("undated"), dated("unparsable", "yesterday-ish"),
          dated("tomorrow", "Sat, 10 Jan 2026 12:00:00 +0000")},
         {"hour old", "undated", "unparsable", "tomorrow"}},
        {"max_age_days 2 counts whole days toward zero",
         [](Feed& f) { f.max_age_days = 2; },
         {dated("2 days 23 hours", "Tue, 06 Jan 2026 13:00:00 +0000"),
          dated("exactly 3 days", "Tue, 06 Jan 2026 12:00:00 +0000"),
          dated("same instant elsewhere", "Tue, 06 Jan 2026 14:00:00 +0200")},
         {"2 days 23 hours"}},
        {"max_age_days -1 keeps only items a whole day ahead",
         [](Feed& f) { f.max_age_days = -1; },
         {dated("a day ahead", "Sat, 10 Jan 2026 12:00:00 +0000"), dated("23 hours ahead", "Sat, 10 Jan 2026 11:00:00 +0000"),
          dated("an hour old", "Fri, 09 Jan 2026 11:00:00 +0000"), titled("undated")},
         {"a day ahead", "undated"}},
        {"largest max_age_days keeps even the oldest item at the latest now",
         [](Feed& f) { f.max_age_days = kMax; },
         {dated("old", "Thu, 01 Jan 1970 00:00:00 +0000")}, {"old"}, kMax},
        {"smallest max_age_days filters even at the earliest now",
         [](Feed& f) { f.max_age_days = kMin; },
         {dated("recent", "Fri, 09 Jan 2026 11:00:00 +0000")}, {}, kMin},
        {"an age beyond the int64 range at the latest now still filters",
         [](Feed& f) { f.max_age_days = 0; },
         {dated("old", "Mon, 01 Jan 1900 00:00:00 +0000")}, {}, kMax},
        {"an age beyond the int64 range at the earliest now is in the future",
         [](Feed& f) { f.max_age_days = 0; },
         {dated("recent", "Fri, 09 Jan 2026 11:00:00 +0000")}, {"recent"}, kMin},
        {"tests run in order: title exclusion wins over category inclusion",
         [](Feed& f) {
             // Title exclusion is checked before category inclusion, so the tech-tagged ad is
             // dropped; Garden fails category inclusion.
             f.exclude_titles = {"ad"};
             f.include_categories = {"tech"};
         },
         {with_categories("Ad: buy now", {"tech"}), with_categories("New chip", {"tech"}),
          with_categories("Garden", {"home"})},
         {"New chip"}},
    };
    for (const FilterCase& c : cases) {
        Feed feed;
        feed.url = "https://example.com/feed";
        c.configure(feed);
        std::vector<NewItem> input;
        std::vector<std::string> all;
        for (const Item& item : c.items) {
            // Keys are the titles, empty for an untitled item, so the titles within a case must be
            // distinct for the partition check to hold.
            input.push_back(NewItem{item, item.title.value_or("")});
            all.push_back(item.title.value_or(""));
        }
        FilterResult r = apply_filters(feed, input, c.now);
        EXPECT_EQ(keys_of(r.kept), c.want_kept) << c.name;
        // Every item lands in exactly one list, both lists in input order.
        std::vector<std::string> want_filtered;
        // The expected filtered list is the complement of want_kept, taken in input order.
        for (const std::string& k : all)
            if (std::find(c.want_kept.begin(), c.want_kept.end(), k) == c.want_kept.end()) want_filtered.push_back(k);
        EXPECT_EQ(keys_of(r.filtered), want_filtered) << c.name;
    }
}

// The feed sets every rule, and each item is built to pass all rules before the one it should
// fail; City news, for instance, contains both news and city. The cases follow the order
// exclude_titles, include_titles, exclude_text, include_text, exclude_categories,
// include_categories, max_age_days. Each verdict quotes the pattern as configured, blanks and case
// included.
TEST(ApplyFilters, SaysWhichRuleDroppedEachEntry) {
    Feed feed;
    feed.url = "https://example.com/feed";
    feed.exclude_titles = {"spam", "Storm"};
    feed.include_titles = {"news", "storm"};
    feed.exclude_text = {"recall"};
    feed.include_text = {"city", "storm"};
    feed.exclude_categories = {" Sport "};
    feed.include_categories = {"local"};
    feed.max_age_days = 2;
    struct Case {
        const char* name;
        Item item;
        std::string want;  // the verdict in words, empty: kept
    } cases[] = {
        {"exclude_titles names the keyword as written", titled("Storms ahead"),
         "filtered (exclude_titles matched \"Storm\")"},
        {"include_titles with nothing matched", titled("Weather"), "filtered (include_titles: nothing matched)"},
        {"exclude_text", with_description("City news", "a <b>recall</b> of cars"),
         "filtered (exclude_text matched \"recall\")"},
        {"include_text with nothing matched", titled("World news"), "filtered (include_text: nothing matched)"},
        {"exclude_categories names the category as written", with_categories("City news", {"sport"}),
         "filtered (exclude_categories matched \" Sport \")"},
        {"include_categories with nothing matched", with_categories("City news", {"world"}),
         "filtered (include_categories: nothing matched)"},
        {"max_age_days gives the age", dated_with_category("City news", "Mon, 05 Jan 2026 12:00:00 +0000", "local"),
         "too old (4 days old, max_age_days 2)"},
        {"kept", dated_with_category("City news", "Thu, 08 Jan 2026 12:00:00 +0000", "local"), ""},
    };
    std::vector<NewItem> input;
    for (const Case& c : cases) input.push_back(NewItem{c.item, c.name});
    // The too-old item is exactly four days before kNow, so its verdict reports 4 against the
    // limit of 2.
    FilterResult r = apply_filters(feed, input, kNow);
    // rejections runs parallel to filtered: one entry per filtered item, at the same index.
    ASSERT_EQ(r.filtered.size(), r.rejections.size());
    std::map<std::string, std::string> got;
    // Case names serve as keys, so each verdict can be looked up by its case.
    for (size_t i = 0; i < r.filtered.size(); ++i) got[r.filtered[i].key] = describe(rejection_verdict(r.rejections[i], feed));
    for (const NewItem& n : r.kept) got[n.key] = "";
    for (const Case& c : cases) {
        EXPECT_EQ(got[c.name], c.want) << c.name;
        // check_filters must agree with the batch on whether each item is rejected.
        const std::optional<FilterRejection> single = check_filters(feed, c.item, kNow);
        EXPECT_EQ(single.has_value(), !c.want.empty()) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick
