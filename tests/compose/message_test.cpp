/*
 * Tests compose_message, which turns an Item and its Feed settings into one chat message: an
 * optional "[label] " and the starred title, then an optional date line, a plain-text body cut to
 * body_chars, digest sections or headline bullets, and the link last. The helpers build items
 * whose content is an HTML body and feeds that carry digest sections, and run() compares each
 * case's output with the wanted text, naming the case when they differ. Further tests check the
 * byte limit kMaxMessageBytes, the cutting order that keeps the link whole, UTF-8 staying
 * decodable after a cut, and contains_any_keyword.
 */
#include "compose/message.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {
namespace {

// Most expectations end with "\n" followed by this link.
const std::string kLink = "https://example.com/post/1";
// An opening div with a background colour; in the digest tests it starts a section just as a
// heading does.
const std::string kBg = R"(<div style="background-color:#eee">)";

// Without a label, the title line of an entry is just "*T*".
Item entry(std::string html) {
    Item item;
    item.title = "T";
    item.link = kLink;
    item.content = std::move(html);
    return item;
}

// No label is set, so digest output follows "*T*" directly; the sections drive what the body
// renders.
Feed digest_feed(std::vector<DigestSection> sections) {
    Feed feed;
    feed.url = "https://example.com/feed";
    feed.digest_sections = std::move(sections);
    return feed;
}

// As the cases show, a section name matches any heading containing it, ignoring ASCII case, so
// "top" finds "Top stories"; exclude holds keywords that drop items.
DigestSection section(std::string name, std::vector<std::string> exclude = {}) {
    DigestSection s;
    s.name = std::move(name);
    s.exclude = std::move(exclude);
    return s;
}

struct Case {
    const char* name;
    Item item;
    Feed feed;
    std::string want;
};

// The case name goes into the failure output, since a table of cases shares one assertion line.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(compose_message(c.item, c.feed), c.want) << c.name;
}

TEST(ComposeMessage, LaysOutTitleDateBodyAndLink) {
    Item release;
    release.title = "Release 2.0";
    release.link = kLink;
    Feed news;
    news.label = "News";
    Feed plain;

    Item untitled = release;
    untitled.title.reset();
    Item empty_title = release;
    empty_title.title = "";
    Feed empty_label;
    empty_label.label = "";
    Item dated = release;
    dated.pub_date = "Tue, 02 Jan 2024 10:00:00 +0000";
    Item no_link = release;
    no_link.link.reset();
    Item marked = release;
    marked.title = "*bold* _it_";

    // The item has no link, so the expected text ends at the body line.
    auto with_body = [](std::optional<std::string> content, std::optional<std::string> description) {
        Item item;
        item.title = "T";
        item.content = std::move(content);
        item.description = std::move(description);
        return item;
    };
    // Setting body_chars turns the body line on; without it the body is never shown.
    auto body_feed = [](uint64_t chars) {
        Feed feed;
        feed.body_chars = chars;
        return feed;
    };

    // Some traces: "One. Two three" has 14 characters, so under body_chars 12 it is cut back to
    // the sentence end as "One.…". "été" is 3 characters but 6 bytes, so body_chars 3 keeps it
    // whole. An empty content hides the description.
    run({
        {"labelled feed: two lines", release, news, "[News] *Release 2.0*\n" + kLink},
        {"feed without label", release, plain, "*Release 2.0*\n" + kLink},
        {"entry without title", untitled, plain, "*(untitled)*\n" + kLink},
        {"an empty title stays empty", empty_title, plain, "**\n" + kLink},
        {"present but empty label", release, empty_label, "[] *Release 2.0*\n" + kLink},
        {"date exactly as held", dated, plain, "*Release 2.0*\nTue, 02 Jan 2024 10:00:00 +0000\n" + kLink},
        {"no link, no link line", no_link, plain, "*Release 2.0*"},
        {"markup in the title passes through", marked, plain, "**bold* _it_*\n" + kLink},
        {"no body without body_chars", with_body("<p>Some text</p>", std::nullopt), plain, "*T*"},
        {"body as plain text", with_body("<p>One</p><p>Two &amp; three</p>", std::nullopt), body_feed(100),
         "*T*\nOne Two & three"},
        {"body_chars 0 leaves only the marker", with_body("<p>Some text</p>", std::nullopt), body_feed(0),
         "*T*\n\u2026"},
        {"body cut at the sentence end", with_body("One. Two three", std::nullopt), body_feed(12),
         "*T*\nOne.\u2026"},
        {"body of exactly body_chars characters is whole", with_body("<b>\u00E9t\u00E9</b>", std::nullopt),
         body_feed(3), "*T*\n\u00E9t\u00E9"},
        {"description when there is no content", with_body(std::nullopt, "<p>From description</p>"),
         body_feed(100), "*T*\nFrom description"},
        {"content present but empty hides the description", with_body("", "<p>Long description text</p>"),
         body_feed(100), "*T*"},
        {"a body of only tags adds no line", with_body("<p> </p><br>", std::nullopt), body_feed(100), "*T*"},
    });
}

// Title whitespace, including CR LF, tabs, U+00A0 and U+2003, collapses to single spaces and is
// trimmed at both ends; an all-blank title becomes "**".
TEST(ComposeMessage, TitleLineBreaksAndWhiteSpaceRunsBecomeOneSpace) {
    Feed news;
    news.label.emplace("News");
    auto titled = [](std::string title) {
        Item item;
        item.title = std::move(title);
        item.link = kLink;
        return item;
    };
    run({
        {"line breaks inside", titled("Release\r\n2.0\nnotes"), news, "[News] *Release 2.0 notes*\n" + kLink},
        {"runs of blanks, tabs and Unicode spaces", titled("A \t\u00A0\u2003 B"), news, "[News] *A B*\n" + kLink},
        {"trimmed at both ends", titled("\n  Title \n"), news, "[News] *Title*\n" + kLink},
        {"only white space leaves an empty title", titled(" \r\n "), news, "[News] **\n" + kLink},
        {"single spaces are kept", titled("One two three"), news, "[News] *One two three*\n" + kLink},
    });
}

// The date line goes through the same collapsing, including the Unicode line and paragraph
// separators, so it always stays one line.
TEST(ComposeMessage, TheDateLineIsOneLineWhateverTheDateHolds) {
    Feed news;
    news.label.emplace("News");
    auto dated = [](std::string date) {
        Item item;
        item.title = "T";
        item.pub_date = std::move(date);
        item.link = kLink;
        return item;
    };
    run({
        {"a line break inside", dated("Tue, 02 Jan 2024\n10:00:00 +0000"), news,
         "[News] *T*\nTue, 02 Jan 2024 10:00:00 +0000\n" + kLink},
        {"CR LF and tabs", dated("Tue,\r\n\t02 Jan 2024 10:00:00 +0000"), news,
         "[News] *T*\nTue, 02 Jan 2024 10:00:00 +0000\n" + kLink},
        {"Unicode line and paragraph separators", dated("Tue,\u2028 02 Jan\u2029 2024"), news,
         "[News] *T*\nTue, 02 Jan 2024\n" + kLink},
        {"trimmed at both ends", dated("\n Tue, 02 Jan 2024 10:00:00 +0000 \n"), news,
         "[News] *T*\nTue, 02 Jan 2024 10:00:00 +0000\n" + kLink},
    });
}

// This checks only UTF-8 byte structure. The lead byte sets the length (below 0x80 one byte, below
// 0xE0 two, below 0xF0 three, otherwise four), and every following byte must have 10 as its top
// bits.
bool utf8_ok(const std::string& s) {
    // Every cut mark and the text around it must still decode.
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // A byte from 0x80 to 0xBF in a lead position is a stray continuation byte, which is what
        // a cut in mid-character leaves behind.
        if (c >= 0x80 && c < 0xC0) return false;
        // The bounds check comes first, so a sequence truncated at the end of the string fails
        // instead of reading past it.
        for (size_t k = 1; k < n; ++k)
            if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::string repeat(std::string_view unit, size_t times) {
    std::string out;
    for (size_t k = 0; k < times; ++k) out += unit;
    return out;
}

TEST(ComposeMessage, StaysWithinGoogleChatsLimitCuttingTheBodyFirstAndNeverTheLink) {
    Feed news;
    news.label.emplace("News");
    // body_chars is set far above any body length, so only the byte limit can cut the message.
    news.body_chars = 1'000'000;
    // 200,000 characters of two- and three-byte text, so that any cut by
    // bytes alone would split a character.
    Item huge;
    huge.title = "Big entry";
    huge.link = kLink;
    huge.pub_date = "Tue, 02 Jan 2024 10:00:00 +0000";
    // Each unit is é (2 bytes) plus € (3 bytes), so the content is 500,000 bytes of multibyte
    // text.
    huge.content = "<p>" + repeat("\u00E9\u20AC", 100'000) + "</p>";

    std::string message = compose_message(huge, news);
    EXPECT_LE(message.size(), kMaxMessageBytes);
    // The message lands within 3 bytes of the limit: the cut gives up only as much as byte
    // alignment forces.
    EXPECT_GT(message.size(), kMaxMessageBytes - 4);
    EXPECT_TRUE(message.starts_with("[News] *Big entry*\nTue, 02 Jan 2024 10:00:00 +0000\n\u00E9\u20AC"));
    // The body is cut and ends with the marker, and the link after it stays whole.
    EXPECT_TRUE(message.ends_with("\u2026\n" + kLink)) << message.substr(message.size() - 60);
    EXPECT_TRUE(utf8_ok(message));

    // A digest whose budget is set beyond the limit is cut the same way.
    Feed digest = digest_feed({section("Stories")});
    // A digest budget this large never binds, so the byte limit does the cutting here as well.
    digest.digest_max_chars = 10'000'000;
    Item listing = entry("<h2>Stories</h2><ul>" + repeat("<li>" + std::string(300, 'x') + "</li>", 500) + "</ul>");
    message = compose_message(listing, digest);
    EXPECT_LE(message.size(), kMaxMessageBytes);
    EXPECT_TRUE(message.starts_with("*T*\n\nStories\n  \u2022 xxx"));
    EXPECT_TRUE(message.ends_with("\u2026\n" + kLink));

    // Without a body to cut, the title goes next; the link stays whole.
    Item long_title;
    // 40,000 two-byte characters and no body: the title is cut inside its stars, ending with "…*".
    long_title.title = repeat("\u00E9", 40'000);
    long_title.link = kLink;
    message = compose_message(long_title, news);
    EXPECT_LE(message.size(), kMaxMessageBytes);
    EXPECT_TRUE(message.starts_with("[News] *\u00E9\u00E9"));
    EXPECT_TRUE(message.ends_with("\u2026*\n" + kLink));
    EXPECT_TRUE(utf8_ok(message));
}

TEST(ComposeMessage, AMessageOfExactlyTheLimitIsLeftWhole) {
    Feed plain;
    plain.body_chars = 1'000'000;
    Item item;
    item.title = "T";
    item.link = kLink;
    // The fixed part is "*T*\n" (4 bytes), the newline before the link (1) and the link; content
    // of kMaxMessageBytes minus that makes the message exactly the limit.
    const size_t fixed = std::string("*T*\n").size() + 1 + kLink.size();
    item.content = std::string(kMaxMessageBytes - fixed, 'a');
    std::string whole = compose_message(item, plain);
    EXPECT_EQ(whole.size(), kMaxMessageBytes);
    EXPECT_EQ(whole.find("\u2026"), std::string::npos);

    // One byte more forces a cut: the last "a" is followed by the marker, then the link.
    item.content = std::string(kMaxMessageBytes - fixed + 1, 'a');
    std::string cut = compose_message(item, plain);
    EXPECT_LE(cut.size(), kMaxMessageBytes);
    EXPECT_TRUE(cut.ends_with("a\u2026\n" + kLink));
}

// One body with a list section and a paragraph section.
const std::string kDigestBody =
    "<p>Intro paragraph that is certainly longer than forty characters.</p>"
    "<h2>Top stories</h2><ul><li>First story</li><li>ab</li><li>abc</li></ul>"
    "<h2>Sports</h2><p>short para</p>"
    "<p>" + std::string(39, 'n') + "</p>"
    "<p>" + std::string(40, 'y') + "</p>";

// List items need at least 3 characters ("ab" is dropped), and paragraph items at least 40 (39 n's
// are dropped, 40 y's kept). The intro paragraph comes before any h2, so no section includes it.
// Each section renders as "\n\nHeading" followed by "\n  • item" lines.
TEST(ComposeMessage, RendersDigestSectionsFromListItemsOrParagraphs) {
    const std::string top = "\n\nTop stories\n  \u2022 First story\n  \u2022 abc";
    const std::string sports = "\n\nSports\n  \u2022 " + std::string(40, 'y');
    // The expected output has no bullets even though expand_headlines is on, so configured digest
    // sections take the place of headline expansion.
    Feed with_headlines = digest_feed({section("nothing matches")});
    with_headlines.expand_headlines = true;
    Feed short_items = digest_feed({section("top")});
    // With 8 characters, "First story" becomes "First…" in the expected output, not "First st…".
    short_items.digest_item_chars = 8;

    run({
        {"li items of at least 3 characters, p items of at least 40", entry(kDigestBody),
         digest_feed({section("top"), section("sport")}), "*T*" + top + sports + "\n" + kLink},
        {"sections in the feed's order", entry(kDigestBody), digest_feed({section("SPORTS"), section("Top")}),
         "*T*" + sports + top + "\n" + kLink},
        {"two sections naming the same heading both render", entry(kDigestBody),
         digest_feed({section("top"), section("stories")}), "*T*" + top + top + "\n" + kLink},
        {"a name that matches no heading adds nothing", entry(kDigestBody + "<ul><li>listed</li></ul>"),
         with_headlines, "*T*\n" + kLink},
        {"excluded items are dropped, trimmed keyword, any ASCII case", entry(kDigestBody),
         digest_feed({section("top", {"  FIRST "})}), "*T*\n\nTop stories\n  \u2022 abc\n" + kLink},
        {"all items excluded drops the heading too, paragraphs not tried",
         entry("<h2>Top</h2><ul><li>skip me</li></ul><p>" + std::string(50, 'p') + "</p>"),
         digest_feed({section("top", {"skip"})}), "*T*\n" + kLink},
        {"blank keywords exclude nothing", entry(kDigestBody), digest_feed({section("top", {"", " \t"})}),
         "*T*" + top + "\n" + kLink},
        {"items cut to digest_item_chars", entry(kDigestBody), short_items,
         "*T*\n\nTop stories\n  \u2022 First\u2026\n  \u2022 abc\n" + kLink},
        {"an h2 section ends at the next h2, not at an h3",
         entry("<h2>News</h2><h3>Sub</h3><ul><li>in sub</li></ul><h2>Other</h2><ul><li>other</li></ul>"),
         digest_feed({section("news")}), "*T*\n\nNews\n  \u2022 in sub\n" + kLink},
        {"an h2 section ends at a coloured block",
         entry("<h2>News</h2><ul><li>mine</li></ul>" + kBg + "Box</div><ul><li>boxed</li></ul>"),
         digest_feed({section("news")}), "*T*\n\nNews\n  \u2022 mine\n" + kLink},
        {"a coloured block's section runs past headings to the next block",
         entry(kBg + "Briefing</div><h2>Part</h2><ul><li>one</li></ul>" + kBg +
               "Next</div><ul><li>two</li></ul>"),
         digest_feed({section("briefing")}), "*T*\n\nBriefing\n  \u2022 one\n" + kLink},
        {"opening texts are prefixes: <p finds a pre tag",
         entry("<h2>Code</h2><pre>" + std::string(45, 'c') + "</p>"), digest_feed({section("code")}),
         "*T*\n\nCode\n  \u2022 " + std::string(45, 'c') + "\n" + kLink},
        {"tags are found in any case", entry("<H2>Loud</H2><UL><LI>Item one</LI></UL>"),
         digest_feed({section("loud")}), "*T*\n\nLoud\n  \u2022 Item one\n" + kLink},
    });
}

// A section whose computed end comes before its start renders nothing, while the other sections
// still do; a heading nested in a heading gives the same result.
TEST(ComposeMessage, RendersNothingForASectionWhoseSpanIsReversed) {
    // The inner block starts before the outer one's end (the first "</div>"
    // closes both), so the outer section has no span; the rest still renders.
    const std::string body = kBg + "Outer " + kBg + "Inner</div><ul><li>item one</li></ul></div>" +
                             "<h2>Later</h2><ul><li>later item</li></ul>";
    run({
        {"reversed section alone", entry(body), digest_feed({section("outer")}), "*T*\n" + kLink},
        {"reversed section beside a sound one", entry(body), digest_feed({section("outer"), section("later")}),
         "*T*\n\nLater\n  \u2022 later item\n" + kLink},
        {"a heading tag inside a heading",
         entry("<h3>Alpha <h2>Beta</h2> x</h3><ul><li>under</li></ul><h1>Later</h1><ul><li>later item</li></ul>"),
         digest_feed({section("alpha"), section("later")}), "*T*\n\nLater\n  \u2022 later item\n" + kLink},
    });
}

// The "top" section costs 3 + 12 + 15 + 7 = 37, which fits in 37. At 36, "abc" does not fit and
// "\n…" stands in for it. At 29, 3 + 12 + 15 = 30 already exceeds the budget, so only the heading
// is kept. At 2, even "*T*" is over, and only the marker follows the title.
TEST(ComposeMessage, FitsDigestLinesIntoTheCharacterBudget) {
    // "*T*" is 3 characters, "\nTop stories" 12, "  • First story" 15, "  • abc" 7.
    auto budget = [](uint64_t max_chars) {
        Feed feed = digest_feed({section("top")});
        feed.digest_max_chars = max_chars;
        return feed;
    };
    Feed with_body = budget(40);
    with_body.body_chars = 5;  // "\nIntro…" adds 6 characters before the digest
    Feed multibyte = digest_feed({section("BERBLICK")});
    // The budget of 22 admits "*T*", "\nÜberblick" (10 characters) and "  • äöü" (7), 20 in all,
    // but not "  • more", which would reach 28. Counted in bytes, those first lines would already
    // be 26.
    multibyte.digest_max_chars = 3 + 10 + 9;
    Item umlaut = entry("<h2>\u00DCberblick</h2><ul><li>\u00E4\u00F6\u00FC</li><li>more</li></ul>");

    run({
        {"everything fits", entry(kDigestBody), budget(37),
         "*T*\n\nTop stories\n  \u2022 First story\n  \u2022 abc\n" + kLink},
        {"one character short drops the last line", entry(kDigestBody), budget(36),
         "*T*\n\nTop stories\n  \u2022 First story\n\u2026\n" + kLink},
        {"lines after the first that does not fit are dropped", entry(kDigestBody), budget(29),
         "*T*\n\nTop stories\n\u2026\n" + kLink},
        {"a budget below the message so far leaves only the marker", entry(kDigestBody), budget(2),
         "*T*\n\u2026\n" + kLink},
        {"the body counts against the budget", entry(kDigestBody), with_body,
         "*T*\nIntro\u2026\n\nTop stories\n  \u2022 First story\n\u2026\n" + kLink},
        {"characters, not bytes", umlaut, multibyte,
         "*T*\n\n\u00DCberblick\n  \u2022 \u00E4\u00F6\u00FC\n\u2026\n" + kLink},
        {"the largest budget does not overflow", entry(kDigestBody), budget(UINT64_MAX),
         "*T*\n\nTop stories\n  \u2022 First story\n  \u2022 abc\n" + kLink},
        {"no lines, no marker, even with a zero budget", entry("<p>nothing</p>"), budget(0), "*T*\n" + kLink},
    });
}

// Inside a section with require, the h3 and h4 sub-headings whose span contains the required text
// each become "\n\nSub-heading". summary_after adds "\n  " with the text after the marker up to
// </p>, or to the section's end when there is no </p>, as with Eta. Beta fails require, and
// Epsilon lies outside the section.
TEST(ComposeMessage, RendersSubEntriesThatCarryTheRequiredText) {
    const std::string body =
        "<h2>Releases</h2>"
        "<h3 class=\"rel\">Alpha 1.0</h3><p>tag: stable</p><p>Summary: Alpha is out with <b>many</b> fixes.</p>"
        "<p>more</p>"
        "<h3>Beta 2.0</h3><p>tag: preview</p><p>Summary: Beta.</p>"
        "<h3>Gamma 3.0</h3><p>tag: stable</p><p>no marker here</p>"
        "<h4>Delta skipme</h4><p>tag: stable</p><p>Summary: hidden</p>"
        "<h3>Eta</h3><p>tag: stable</p><p>Summary: to the end"
        "<h2>Other</h2><h3>Epsilon</h3><p>tag: stable</p>";
    // Every sub-entry case uses the "releases" section, so only require, the summary marker and
    // the exclusions change.
    auto sub = [](std::string require, std::optional<std::string> summary_after, std::vector<std::string> ex) {
        DigestSection s = section("releases", std::move(ex));
        s.require = std::move(require);
        s.summary_after = std::move(summary_after);
        return digest_feed({s});
    };
    Feed short_summary = sub("tag: stable", "Summary:", {});
    // With 10 characters, the Alpha summary becomes "Alpha is…", while "hidden" and "to the end",
    // at 10 characters or fewer, stay whole.
    short_summary.digest_item_chars = 10;

    run({
        {"required text, summary after the marker up to </p>", entry(body),
         sub("tag: stable", "Summary:", {"SKIPME"}),
         "*T*\n\nAlpha 1.0\n  Alpha is out with many fixes.\n\nGamma 3.0\n\nEta\n  to the end\n" + kLink},
        {"without summary_after only the sub-heading lines", entry(body), sub("tag: stable", std::nullopt, {}),
         "*T*\n\nAlpha 1.0\n\nGamma 3.0\n\nDelta skipme\n\nEta\n" + kLink},
        {"require is case-sensitive", entry(body), sub("TAG: stable", "Summary:", {}), "*T*\n" + kLink},
        {"require matches the sub-heading's own tag", entry(body), sub("class=\"rel\"", std::nullopt, {}),
         "*T*\n\nAlpha 1.0\n" + kLink},
        {"summaries are cut to digest_item_chars", entry(body), short_summary,
         "*T*\n\nAlpha 1.0\n  Alpha is\u2026\n\nGamma 3.0\n\nDelta skipme\n  hidden\n\nEta\n  to the end\n" +
             kLink},
        {"a closing </P> in capitals ends the summary",
         entry("<h2>Releases</h2><h3>A</h3><P>x Summary: up here</P><p>not here</p>"),
         sub("x", "Summary:", {}), "*T*\n\nA\n  up here\n" + kLink},
        {"an empty summary adds no line", entry("<h2>Releases</h2><h3>A</h3><p>x Summary:<br></p>"),
         sub("x", "Summary:", {}), "*T*\n\nA\n" + kLink},
    });
}

std::string list_of(const std::vector<std::string>& items) {
    std::string html = "<ul>";
    for (const auto& i : items) html += "<li>" + i + "</li>";
    return html + "</ul>";
}

// Headline bullets have no indent, unlike digest items, which start with two spaces.
std::string bullets(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += "\n\u2022 " + i;
    return out;
}

// The first list's items become "\n• " lines, up to 12. An item over 200 characters is skipped
// without using a place, and an item that is empty after tag removal is skipped too. Without
// </li>, the items merge into one, and together 210 characters exceed the length cap.
TEST(ComposeMessage, ExpandsTheFirstListIntoHeadlines) {
    Feed feed;
    feed.expand_headlines = true;
    Feed off;

    std::vector<std::string> thirteen;
    for (int i = 1; i <= 13; ++i) thirteen.push_back("Item " + std::to_string(i));
    std::vector<std::string> twelve(thirteen.begin(), thirteen.end() - 1);
    std::vector<std::string> with_long = thirteen;
    with_long.insert(with_long.begin() + 2, std::string(201, 'L'));
    // 200 one-byte characters, at the largest length that is kept.
    const std::string longest(200, '\u0041');
    const std::string wide = "\u00E9" + std::string(199, 'w');  // 200 characters, 201 bytes

    run({
        {"list items as bullet lines", entry("<p>x</p><ul><li>One</li><li><b>Two</b> &amp; more</li></ul>"), feed,
         "*T*\n\u2022 One\n\u2022 Two & more\n" + kLink},
        {"off by default", entry(list_of({"One"})), off, "*T*\n" + kLink},
        {"no list, no lines", entry("<p>One</p>"), feed, "*T*\n" + kLink},
        {"the 13th item is not shown", entry(list_of(thirteen)), feed, "*T*" + bullets(twelve) + "\n" + kLink},
        {"an item of 201 characters is skipped and not counted", entry(list_of(with_long)), feed,
         "*T*" + bullets(twelve) + "\n" + kLink},
        {"200 characters, counted as characters, are kept", entry(list_of({longest, wide})), feed,
         "*T*" + bullets({longest, wide}) + "\n" + kLink},
        {"empty items are skipped", entry(list_of({"", "<img>", "Real"})), feed,
         "*T*" + bullets({"Real"}) + "\n" + kLink},
        {"without </li> the items run together", entry("<ul><li>One<li>Two<li>Three</ul><p>after</p>"), feed,
         "*T*\n\u2022 OneTwoThree\n" + kLink},
        {"without </li> and too long, nothing", entry("<ul><li>" + std::string(150, 'a') + "<li>" +
                                                       std::string(60, 'b') + "</ul>"),
         feed, "*T*\n" + kLink},
        {"the earlier of ul and ol starts the list, which ends at </ul>",
         entry("<ol><li>a1</li></ol><p>gap</p><ul><li>b1</li></ul><ul><li>c1</li></ul>"), feed,
         "*T*" + bullets({"a1", "b1"}) + "\n" + kLink},
        {"an ordered list alone ends at </ol>", entry("<OL><LI>a1</LI></OL><li>outside</li>"), feed,
         "*T*" + bullets({"a1"}) + "\n" + kLink},
        {"an unclosed list runs to the end of the body", entry("<ul><li>a1</li><li>a2</li>"), feed,
         "*T*" + bullets({"a1", "a2"}) + "\n" + kLink},
        {"<li is a prefix: a link tag counts", entry("<ul><link rel=x>linked</li></ul>"), feed,
         "*T*\n\u2022 linked\n" + kLink},
    });
}

// Keywords are trimmed of whitespace, and a keyword that is then empty matches nothing; the blank
// case shows U+00A0 counts as whitespace here, unlike in trim_blanks. Matching is by substring,
// folding only ASCII case.
TEST(ContainsAnyKeyword, MatchesTrimmedKeywordsIgnoringAsciiCase) {
    struct KeywordCase {
        const char* name;
        std::vector<std::string> keywords;
        std::string text;
        bool want;
    };
    const std::vector<KeywordCase> cases = {
        {"empty list", {}, "anything", false},
        {"blank keywords only", {"", "  ", "\u00A0\t"}, "anything at all", false},
        {"substring match", {"port"}, "Sports news", true},
        {"ASCII case folded both ways", {"SpOrTs"}, "sPORTS news", true},
        {"surrounding white space trimmed", {"  sports\n"}, "Sports news", true},
        {"inner white space kept", {"sports  news"}, "Sports news", false},
        {"non-ASCII case is not folded", {"\u00C9t\u00E9"}, "\u00E9t\u00E9", false},
        {"any one of several", {"zzz", "news"}, "Sports news", true},
    };
    // Any single matching keyword is enough for true, and an empty list is always false.
    for (const auto& c : cases) EXPECT_EQ(contains_any_keyword(c.keywords, c.text), c.want) << c.name;
}

}  // namespace
}  // namespace tarnwick
