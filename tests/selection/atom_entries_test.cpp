// Atom entries through the parts that read entry bodies and categories:
// the filters, body_chars, headlines and digests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose/message.h"
#include "readers/feed_parser.h"
#include "selection/filters.h"

namespace tarnwick {
namespace {

// compose_message is expected to render the fixed updated timestamp that every entry carries as
// this text, so each expected message embeds it verbatim.
constexpr std::string_view kDate = "Fri, 9 Jan 2026 08:05:00 +0000";

// The id, link and title all come from the title, so an entry is named by its title alone and its
// guid is urn: followed by the title. The title is inserted unescaped, so it must be XML-safe
// text.
std::string entry(std::string_view title, std::string_view inner) {
    return "<entry><title>" + std::string(title) + "</title><id>urn:" + std::string(title) +
           "</id><link href=\"https://example.org/" + std::string(title) +
           "\"/><updated>2026-01-09T08:05:00Z</updated>" + std::string(inner) + "</entry>";
}

// On a parse error the failure is recorded together with the error chain and an empty list is
// returned, which then fails the callers' size assertions.
std::vector<Item> parse_atom(const std::vector<std::string>& entries) {
    std::string doc = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Atom</title>";
    for (const auto& e : entries) doc += e;
    auto r = parse_feed(doc + "</feed>");
    EXPECT_TRUE(r.has_value()) << r.error().chain();
    return r ? r->items : std::vector<Item>{};
}

// Keys each item by its guid, which entry() always sets, then filters with a fixed now and returns
// the titles kept, in order.
std::vector<std::string> kept_titles(const Feed& feed, const std::vector<Item>& items) {
    std::vector<NewItem> news;
    for (const Item& i : items) news.push_back(NewItem{i, *i.guid});
    std::vector<std::string> out;
    for (const NewItem& n : apply_filters(feed, std::move(news), 1767946000).kept) out.push_back(*n.item.title);
    return out;
}

TEST(AtomEntries, CategoriesAndSummariesFeedTheFilters) {
    const std::vector<Item> items = parse_atom({
        entry("a", R"(<category term="Rust" scheme="https://example.org/tags"/><summary>About the borrow checker</summary>)"),
        entry("b", R"(<category term="go"/><summary type="html">&lt;p&gt;Goroutines &amp;amp; channels&lt;/p&gt;</summary>)"),
        entry("c", R"(<summary type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml"><p>Compiler <b>news</b></p></div></summary>)"),
        entry("d", R"(<content type="text">Only a content, which text filters do not read: news</content>)"),
    });
    ASSERT_EQ(items.size(), 4u);
    struct Case {
        const char* name;
        Feed feed;
        std::vector<std::string> want;
    };
    // Category matching ignores case in both directions: "rust" keeps the entry tagged Rust, and
    // "Go" drops the one tagged go.
    Feed rust, not_go, news, not_borrow;
    rust.include_categories = {"rust"};
    not_go.exclude_categories = {"Go"};
    news.include_text = {"news"};
    not_borrow.exclude_text = {"borrow checker", "channels"};
    // Text filters read the summary whatever its type, but not a lone content. Entry d has news
    // only in its content, so include_text drops it and exclude_text cannot drop it. Entry b's
    // html summary still yields channels after decoding.
    const Case cases[] = {
        {"include_categories keeps the tagged entry", rust, {"a"}},
        {"exclude_categories drops the tagged entry", not_go, {"a", "c", "d"}},
        {"include_text reads the xhtml summary", news, {"c"}},
        {"exclude_text reads text and html summaries", not_borrow, {"c", "d"}},
    };
    for (const auto& c : cases) EXPECT_EQ(kept_titles(c.feed, items), c.want) << c.name;
}

TEST(AtomEntries, BodiesOfEveryTypeReachTheMessage) {
    const std::vector<Item> items = parse_atom({
        entry("text", R"(<content>1 &lt; 2 &amp; &lt;b&gt;not bold&lt;/b&gt; text</content>)"),
        entry("html", R"(<content type="html">&lt;p&gt;Hi &lt;b&gt;there&lt;/b&gt;&lt;/p&gt;</content>)"),
        entry("xhtml", R"(<content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml"><p>One</p><p>Two &amp; three</p></div></content>)"),
        entry("summary", R"(<summary>From the summary</summary>)"),
        entry("both", R"(<summary>short</summary><content type="html">&lt;p&gt;long&lt;/p&gt;</content>)"),
        entry("src", R"(<summary>fallback</summary><content src="https://example.org/x.html" type="text/html"/>)"),
    });
    ASSERT_EQ(items.size(), 6u);
    Feed feed;
    // 100 characters exceeds every body below, so no truncation takes place.
    feed.body_chars = 100;
    auto message = [&](size_t i, std::string_view body) {
        return "*" + *items[i].title + "*\n" + std::string(kDate) + "\n" + std::string(body) + "\nhttps://example.org/" +
               *items[i].title;
    };
    // Text content is entity-decoded once, and the resulting angle brackets stay as literal text.
    EXPECT_EQ(compose_message(items[0], feed), message(0, "1 < 2 & <b>not bold</b> text"));
    // Html content is decoded and stripped to its text.
    EXPECT_EQ(compose_message(items[1], feed), message(1, "Hi there"));
    // Xhtml paragraphs are joined with a single space.
    EXPECT_EQ(compose_message(items[2], feed), message(2, "One Two & three"));
    EXPECT_EQ(compose_message(items[3], feed), message(3, "From the summary"));
    // When both are present, the content is used rather than the summary.
    EXPECT_EQ(compose_message(items[4], feed), message(4, "long"));
    // A content given only by src has no inline body, so the summary is used.
    EXPECT_EQ(compose_message(items[5], feed), message(5, "fallback"));
}

TEST(AtomEntries, XhtmlListsGiveHeadlinesAndDigests) {
    const std::vector<Item> items = parse_atom({entry(
        "weekly", R"(<content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">)"
                  R"(<h2>Top stories</h2><ul><li>First story</li><li>Second <em>story</em></li></ul>)"
                  R"(<h2>Sports</h2><ul><li>Match report</li></ul></div></content>)")});
    ASSERT_EQ(items.size(), 1u);
    const std::string head = "*weekly*\n" + std::string(kDate);
    const std::string link = "\nhttps://example.org/weekly";

    // Only the first list's items become bullets; Match report is not shown, and emphasis markup
    // is flattened to its text.
    Feed headlines;
    headlines.expand_headlines = true;
    EXPECT_EQ(compose_message(items[0], headlines), head + "\n\u2022 First story\n\u2022 Second story" + link);

    Feed digest;
    DigestSection sports;
    sports.name = "sports";
    DigestSection top;
    top.name = "top";
    // Sections come out in configured order, not document order. Each is found by matching its
    // name against an h2 heading regardless of case, so top finds Top stories. The heading is
    // shown as written, with its list indented beneath it.
    digest.digest_sections = {sports, top};
    EXPECT_EQ(compose_message(items[0], digest),
              head + "\n\nSports\n  \u2022 Match report\n\nTop stories\n  \u2022 First story\n  \u2022 Second story" + link);
}

}  // namespace
}  // namespace tarnwick
