/*
 * Exercises parse_feed end to end. RSS 2.0, RSS 1.0 and Atom 1.0 documents go in as raw bytes and
 * come out either as a Channel of Items or as an error whose message says why the document failed
 * when read as RSS and when read as Atom. The tests cover how each format's fields map onto Item,
 * Atom dates and content types, ampersand repair and its warning, detection of the byte encoding,
 * entity handling and its limits on hostile input, streamed reading of large documents, and a
 * corpus of real feeds. LogCapture is opened where a test checks what parsing logs, or needs it
 * kept quiet.
 */
#include "readers/feed_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "readers/xml.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::LogCapture;

// Exact wording of the warning logged after a repair. LogCapture::count compares against it, so
// changing the message means changing this constant too.
constexpr std::string_view kRepairWarning = "feed had unescaped ampersands; parsed after repairing them";

// Parses a document the test expects to be accepted. On failure the EXPECT records the full error
// chain, and a default Channel is returned so the caller's later assertions fail on sizes rather
// than by dereferencing an empty result.
Channel parse_ok(std::string_view body) {
    auto r = parse_feed(body);
    EXPECT_TRUE(r.has_value()) << r.error().chain();
    return r ? *r : Channel{};
}

// Mirror of parse_ok: it returns only the top-level message, not the chain, so tests can compare
// it whole. An unexpected success yields the empty string, which no expected message equals.
std::string parse_error(std::string_view body) {
    auto r = parse_feed(body);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().message();
}

// ---------------------------------------------------------------- RSS

TEST(ParseFeed, Rss2ChannelAndItemsCarryEveryFieldInDocumentOrder) {
    // The first item is built from near misses: dc:title comes before title but must not win, the
    // title carries an escaped ampersand, description and content:encoded hold markup inside
    // CDATA, and the second category has a domain attribute.
    const char* doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/"
     xmlns:atom="http://www.w3.org/2005/Atom" xmlns:dc="http://purl.org/dc/elements/1.1/">
  <channel>
    <atom:link href="https://example.org/feed.xml" rel="self"/>
    <title>Example News</title>
    <link>https://example.org/</link>
    <item>
      <dc:title>not the title</dc:title>
      <title>First &amp; best</title>
      <link>https://example.org/1</link>
      <description><![CDATA[<p>Body <b>one</b></p>]]></description>
      <content:encoded><![CDATA[<div>Full one</div>]]></content:encoded>
      <guid isPermaLink="false">id-1</guid>
      <pubDate>Fri, 09 Jan 2026 08:05:00 +0100</pubDate>
      <category>News</category>
      <category domain="https://example.org/tags">Tech</category>
    </item>
    <item><title>Second</title></item>
    <item><title>Third</title></item>
  </channel>
</rss>)";
    // The atom:link in the channel must not become the channel link; only the RSS link element
    // fills ch.link.
    Channel ch = parse_ok(doc);
    EXPECT_EQ(ch.title, "Example News");
    EXPECT_EQ(ch.link, "https://example.org/");
    // ASSERT rather than EXPECT, because the lines below index items 0 to 2.
    ASSERT_EQ(ch.items.size(), 3u);
    const Item& first = ch.items[0];
    EXPECT_EQ(first.title, "First & best");
    EXPECT_EQ(first.link, "https://example.org/1");
    EXPECT_EQ(first.description, "<p>Body <b>one</b></p>");
    EXPECT_EQ(first.content, "<div>Full one</div>");
    EXPECT_EQ(first.guid, "id-1");
    EXPECT_EQ(first.pub_date, "Fri, 09 Jan 2026 08:05:00 +0100");  // not reformatted
    // Categories keep document order, and a category without a domain attribute has domain
    // nullopt, not an empty string.
    EXPECT_EQ(first.categories,
              (std::vector<Category>{{"News", std::nullopt}, {"Tech", "https://example.org/tags"}}));
    // Items holding nothing but a title still yield one Item each, so the count and order match
    // the item elements.
    EXPECT_EQ(ch.items[1].title, "Second");
    EXPECT_EQ(ch.items[2].title, "Third");
}

// Elements are matched by namespace URI, not by prefix. other:encoded comes first but belongs to a
// different namespace, so only c:encoded fills content.
TEST(ParseFeed, ContentEncodedIsRecognisedByItsNamespaceUnderAnyPrefix) {
    const char* doc = R"(<rss version="2.0" xmlns:c="http://purl.org/rss/1.0/modules/content/"
        xmlns:other="http://example.org/not-content/"><channel><title>t</title>
      <item><other:encoded>wrong</other:encoded><c:encoded>right</c:encoded></item></channel></rss>)";
    Channel ch = parse_ok(doc);
    ASSERT_EQ(ch.items.size(), 1u);
    EXPECT_EQ(ch.items[0].content, "right");
}

TEST(ParseFeed, UsualPrefixesAreRecognisedEvenWhenTheDocumentNeverDeclaresThem) {
    // An undeclared prefix is a namespace error, not a well-formedness one.
    Channel rss = parse_ok(R"(<rss version="2.0"><channel><title>t</title>
        <item><content:encoded>full text</content:encoded></item></channel></rss>)");
    // content: is used without any xmlns:content declaration, yet the element still maps onto
    // Item::content.
    ASSERT_EQ(rss.items.size(), 1u);
    EXPECT_EQ(rss.items[0].content, "full text");

    // Here rdf:RDF has no xmlns:rdf declaration, yet the root is recognised and the item beside
    // the channel is read.
    Channel rdf = parse_ok(R"(<rdf:RDF xmlns="http://purl.org/rss/1.0/"><channel><title>t</title></channel>
        <item><title>i</title></item></rdf:RDF>)");
    ASSERT_EQ(rdf.items.size(), 1u);
    EXPECT_EQ(rdf.items[0].title, "i");
}

// Absent and empty are kept apart: a missing element leaves the optional field unset, while
// <title></title> and <link/> give present empty strings.
TEST(ParseFeed, ItemWithoutTitleLinkOrGuidKeepsThemAbsentNotEmpty) {
    Channel ch = parse_ok(R"(<rss version="2.0"><channel><title>t</title>
        <item><description>only a body</description></item>
        <item><title></title><link/></item></channel></rss>)");
    ASSERT_EQ(ch.items.size(), 2u);
    // Only description is written in the first item, so each other optional field must stay unset.
    EXPECT_FALSE(ch.items[0].title);
    EXPECT_FALSE(ch.items[0].link);
    EXPECT_FALSE(ch.items[0].guid);
    EXPECT_FALSE(ch.items[0].pub_date);
    EXPECT_EQ(ch.items[0].description, "only a body");
    EXPECT_EQ(ch.items[1].title, "");  // present but empty
    EXPECT_EQ(ch.items[1].link, "");
}

// One document per format, each with a channel title and no entries. Each must parse to an empty
// item list, not fail.
TEST(ParseFeed, ValidFeedsWithoutEntriesGiveAnEmptyItemList) {
    const char* docs[] = {
        R"(<rss version="2.0"><channel><title>Quiet</title><link>https://q.example/</link></channel></rss>)",
        R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/">
             <channel><title>Quiet</title><link>https://q.example/</link></channel></rdf:RDF>)",
        R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>Quiet</title></feed>)",
    };
    // The document is streamed with each failure because the three formats share one loop.
    for (const char* doc : docs) {
        Channel ch = parse_ok(doc);
        EXPECT_EQ(ch.title, "Quiet") << doc;
        EXPECT_TRUE(ch.items.empty()) << doc;
    }
}

// RSS 1.0 items are siblings of channel, not children, and are read in document order. The rdf:Seq
// lists only one resource, yet all three items are returned, so the list does not select items.
TEST(ParseFeed, Rss1ItemsBesideTheChannelComeInDocumentOrderWithoutDublinCoreDates) {
    const char* doc = R"(<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"
         xmlns:dc="http://purl.org/dc/elements/1.1/">
  <channel rdf:about="https://example.org/">
    <title>RDF Site</title><link>https://example.org/</link>
    <items><rdf:Seq><rdf:li rdf:resource="https://example.org/a"/></rdf:Seq></items>
  </channel>
  <item rdf:about="https://example.org/a"><title>A</title><link>https://example.org/a</link>
    <dc:date>2026-01-09T08:05:00Z</dc:date></item>
  <item rdf:about="https://example.org/b"><title>B</title><link>https://example.org/b</link></item>
  <item rdf:about="https://example.org/c"><title>C</title><link>https://example.org/c</link>
    <pubDate>Fri, 09 Jan 2026 08:05:00 GMT</pubDate></item>
</rdf:RDF>)";
    Channel ch = parse_ok(doc);
    EXPECT_EQ(ch.title, "RDF Site");
    EXPECT_EQ(ch.link, "https://example.org/");
    ASSERT_EQ(ch.items.size(), 3u);
    EXPECT_EQ(ch.items[0].title, "A");
    EXPECT_EQ(ch.items[1].title, "B");
    EXPECT_EQ(ch.items[2].title, "C");
    // dc:date is not taken as pub_date, but a plain pubDate in an RSS 1.0 item is, and it is
    // copied as written.
    EXPECT_FALSE(ch.items[0].pub_date);
    EXPECT_FALSE(ch.items[1].pub_date);
    EXPECT_EQ(ch.items[2].pub_date, "Fri, 09 Jan 2026 08:05:00 GMT");
}

TEST(ParseFeed, RssElementsAreTakenFromTheirOwnNamespaceOnly) {
    // An unprefixed Atom link inside the channel is an extension element,
    // not the channel link; a prefixed RSS 2.0 document in UserLand's
    // namespace is RSS all the same.
    Channel a = parse_ok(R"(<rss version="2.0"><channel>
        <link xmlns="http://www.w3.org/2005/Atom" href="https://self.example/"/>
        <link>https://site.example/</link><title>T</title></channel></rss>)");
    // The Atom-namespace link comes first, but only the RSS link fills ch.link.
    EXPECT_EQ(a.link, "https://site.example/");

    // Every element carries prefix r bound to the namespace named on the root; the channel title
    // and the item are still read.
    Channel b = parse_ok(R"(<r:rss version="2.0" xmlns:r="http://backend.userland.com/rss2"><r:channel>
        <r:title>Prefixed</r:title><r:item><r:title>Item</r:title></r:item></r:channel></r:rss>)");
    EXPECT_EQ(b.title, "Prefixed");
    ASSERT_EQ(b.items.size(), 1u);
    EXPECT_EQ(b.items[0].title, "Item");
}

// ---------------------------------------------------------------- Atom

std::string atom_entry(std::string_view inner) {
    // Wraps entry markup in a minimal Atom 1.0 feed with exactly one entry, so each case needs to
    // spell out only the entry's children.
    return "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Atom Feed</title><entry>" + std::string(inner) +
           "</entry></feed>";
}

// The rule in the test name, case by case: a link without rel counts as alternate; rel is compared
// case-sensitively, so Alternate falls back to the first link; and a link without href is skipped
// before either choice is made.
TEST(ParseFeed, AtomEntryLinkIsTheFirstAlternateElseTheFirstLinkElseAbsent) {
    struct Case {
        const char* name;
        const char* links;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"self then alternate", R"(<link rel="self" href="s"/><link rel="alternate" href="a"/>)", "a"},
        {"link without rel counts as alternate", R"(<link rel="self" href="s"/><link href="plain"/>)", "plain"},
        {"first alternate wins", R"(<link rel="alternate" href="a1"/><link rel="alternate" href="a2"/>)", "a1"},
        {"only self and enclosure", R"(<link rel="self" href="s"/><link rel="enclosure" href="e"/>)", "s"},
        {"rel compared exactly", R"(<link rel="related" href="r"/><link rel="Alternate" href="A"/>)", "r"},
        {"no links", "", std::nullopt},
        {"link without href is no link", R"(<link rel="alternate"/><link rel="self" href="s"/>)", "s"},
    };
    // Each case gets an id ahead of its links; the expected link is compared as an optional, so
    // nullopt means no link at all.
    for (const auto& c : cases) {
        Channel ch = parse_ok(atom_entry(std::string("<id>x</id>") + c.links));
        ASSERT_EQ(ch.items.size(), 1u) << c.name;
        EXPECT_EQ(ch.items[0].link, c.want) << c.name;
    }
}

// Atom dates, unlike RSS pubDate, are parsed and written back in RFC 2822 form at their own
// offset. published wins over updated whatever the order, and an entry with neither gets the epoch
// rather than nullopt.
TEST(ParseFeed, AtomPubDateIsPublishedElseUpdatedInRfc2822FormAtItsOwnOffset) {
    struct Case {
        const char* name;
        const char* dates;
        std::string want;
    };
    const Case cases[] = {
        {"published wins over a later updated",
         "<updated>2026-03-02T00:00:00Z</updated><published>2026-03-01T10:00:00-05:00</published>",
         "Sun, 1 Mar 2026 10:00:00 -0500"},
        {"updated alone", "<updated>2026-01-09T08:05:00+01:00</updated>", "Fri, 9 Jan 2026 08:05:00 +0100"},
        {"neither gives the epoch", "", "Thu, 1 Jan 1970 00:00:00 +0000"},
        {"fraction and lower-case z", "<updated>2003-12-13t18:30:02.25z</updated>", "Sat, 13 Dec 2003 18:30:02 +0000"},
        {"RFC 822 form", "<updated>Sat, 13 Dec 2003 18:30:02 GMT</updated>", "Sat, 13 Dec 2003 18:30:02 +0000"},
    };
    for (const auto& c : cases) {
        Channel ch = parse_ok(atom_entry(c.dates));
        ASSERT_EQ(ch.items.size(), 1u) << c.name;
        EXPECT_EQ(ch.items[0].pub_date, c.want) << c.name;
    }
}

// The prefix a on every element still maps to Atom. The feed title of type html is unescaped once,
// from escaped text to markup.
TEST(ParseFeed, AtomEntryFieldsMapOntoItem) {
    const char* doc = R"(<?xml version="1.0" encoding="utf-8"?>
<a:feed xmlns:a="http://www.w3.org/2005/Atom">
  <a:title type="html">Feed &lt;b&gt;title&lt;/b&gt;</a:title>
  <a:link href="https://example.org/"/>
  <a:entry>
    <a:title>First</a:title><a:id>urn:uuid:1</a:id>
    <a:summary>sum</a:summary><a:content>con</a:content><a:category term="c"/>
    <a:link href="https://example.org/1"/>
  </a:entry>
  <a:entry><a:title type="html">&lt;em&gt;Second&lt;/em&gt;</a:title></a:entry>
  <a:entry><a:link href="https://example.org/3"/></a:entry>
</a:feed>)";
    Channel ch = parse_ok(doc);
    EXPECT_EQ(ch.title, "Feed <b>title</b>");
    // The feed's a:link has an href, but the test expects the channel link to stay empty.
    EXPECT_EQ(ch.link, "");
    ASSERT_EQ(ch.items.size(), 3u);
    EXPECT_EQ(ch.items[0].title, "First");
    // id maps to guid, summary to description, content to content, and category term to the
    // category name.
    EXPECT_EQ(ch.items[0].guid, "urn:uuid:1");
    EXPECT_EQ(ch.items[0].link, "https://example.org/1");
    EXPECT_EQ(ch.items[0].description, "sum");
    EXPECT_EQ(ch.items[0].content, "con");
    EXPECT_EQ(ch.items[0].categories, (std::vector<Category>{{"c", std::nullopt}}));
    EXPECT_EQ(ch.items[1].title, "<em>Second</em>");  // html title taken as written
    // Without title or id these stay absent: an empty guid would give
    // every such entry the same key.
    EXPECT_FALSE(ch.items[2].title);
    // The third entry has a link only, so every field besides link stays unset and categories stay
    // empty.
    EXPECT_FALSE(ch.items[2].guid);
    EXPECT_FALSE(ch.items[2].description);
    EXPECT_FALSE(ch.items[2].content);
    EXPECT_TRUE(ch.items[2].categories.empty());
}

// Every content type is turned into HTML. text is escaped so it reads as text, html is unescaped
// once, and xhtml is serialised as HTML from inside its wrapper div, with void elements losing
// their slash and comments dropped. Content given by src and base64 media types yield no content.
TEST(ParseFeed, AtomSummaryAndContentOfEveryTypeBecomeTheHtmlOfTheBody) {
    struct Case {
        const char* name;
        const char* element;
        std::optional<std::string> want;
    };
    // In the first row the CDATA <b> is text as well, so it comes out as &lt;b&gt; like the
    // escaped characters around it. In the xhtml entities row, &nbsp; becomes the character U+00A0
    // while &lt; stays escaped.
    const Case cases[] = {
        {"text is escaped to read as text", "<content>1 &lt; 2 &amp; <![CDATA[<b>]]></content>",
         "1 &lt; 2 &amp; &lt;b&gt;"},
        {"explicit text", R"(<content type="text">a &lt;i&gt; b</content>)", "a &lt;i&gt; b"},
        {"text/plain reads as text", R"(<content type="text/plain">x &lt; y</content>)", "x &lt; y"},
        {"html as written", R"(<content type="html">&lt;p&gt;Hi &amp;amp; bye&lt;/p&gt;</content>)",
         "<p>Hi &amp; bye</p>"},
        {"html in CDATA", R"(<content type="html"><![CDATA[<p>Hi</p>]]></content>)", "<p>Hi</p>"},
        {"xhtml: the div's inside as HTML",
         R"(<content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml"><p class="x">A &amp; <b>B</b><br/>)"
         R"(<img src="i.png" alt="a&quot;b"/></p><!-- note --></div></content>)",
         R"(<p class="x">A &amp; <b>B</b><br><img src="i.png" alt="a&quot;b"></p>)"},
        {"xhtml under a prefix",
         R"(<content type="xhtml"><x:div xmlns:x="http://www.w3.org/1999/xhtml"><x:p>Hi</x:p></x:div></content>)",
         "<p>Hi</p>"},
        {"xhtml without its div", R"(<content type="xhtml"><p xmlns="http://www.w3.org/1999/xhtml">Hi</p></content>)",
         "<p>Hi</p>"},
        {"xhtml entities", R"(<content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">a&nbsp;&lt;b</div></content>)",
         "a\u00a0&lt;b"},
        {"out of line", R"(<content src="https://example.org/body.html" type="text/html"/>)", std::nullopt},
        {"base64 media", R"(<content type="image/png">iVBORw0KGgo=</content>)", std::nullopt},
        {"the first content counts", R"(<content>one</content><content>two</content>)", "one"},
        {"no content", "", std::nullopt},
    };
    // Content and summary are kept apart: a content element never fills description in these rows.
    for (const auto& c : cases) {
        Channel ch = parse_ok(atom_entry(std::string("<id>x</id>") + c.element));
        ASSERT_EQ(ch.items.size(), 1u) << c.name;
        EXPECT_EQ(ch.items[0].content, c.want) << c.name;
        EXPECT_FALSE(ch.items[0].description) << c.name;
    }
    // With two summaries only the first is used, and an xhtml summary loses its div the same way
    // content does; with no content element, content stays unset.
    Channel summary = parse_ok(atom_entry(
        R"(<summary type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">Short <em>one</em></div></summary>)"
        R"(<summary>second</summary>)"));
    ASSERT_EQ(summary.items.size(), 1u);
    EXPECT_EQ(summary.items[0].description, "Short <em>one</em>");
    EXPECT_FALSE(summary.items[0].content);
}

// term becomes the category name and scheme its domain. A category without term is dropped,
// term="" is kept as an empty name, label is ignored, and an HTML entity in term is decoded.
TEST(ParseFeed, AtomCategoriesGiveTheirTermAndScheme) {
    Channel ch = parse_ok(atom_entry(R"(<category term="rust" scheme="https://example.org/tags" label="Rust"/>)"
                                     R"(<category label="no term"/><category term="caf&eacute;"/>)"
                                     R"(<category term=""/>)"));
    ASSERT_EQ(ch.items.size(), 1u);
    EXPECT_EQ(ch.items[0].categories, (std::vector<Category>{{"rust", "https://example.org/tags"},
                                                             {"caf\u00e9", std::nullopt},
                                                             {"", std::nullopt}}));
}

// Titles are not unwrapped the way content is: the whole xhtml div, namespace attribute included,
// comes back as the title text.
TEST(ParseFeed, AtomXhtmlTitleIsItsMarkupAsWritten) {
    Channel ch = parse_ok(atom_entry(
        R"(<title type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">A <b>bold</b> move</div></title>)"));
    ASSERT_EQ(ch.items.size(), 1u);
    EXPECT_EQ(ch.items[0].title, R"(<div xmlns="http://www.w3.org/1999/xhtml">A <b>bold</b> move</div>)");
}

// A bad date in any entry fails the whole Atom reading, not only that entry. The message counts
// entries from 1 and quotes the raw date, while the RSS half still gives its own root complaint.
TEST(ParseFeed, OneUnreadableAtomEntryDateFailsTheWholeDocument) {
    std::string err = parse_error("<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>t</title>"
                                  "<entry><updated>2026-01-01T00:00:00Z</updated></entry>"
                                  "<entry><updated>insert updated date here</updated></entry></feed>");
    EXPECT_EQ(err,
              "not a valid feed (as RSS: expected root element `rss` or `rdf:RDF`, found `feed`; "
              "as Atom: entry 2: `updated` is not a date: insert updated date here)");
}

// Both an Atom 0.3 namespace and a feed with no namespace are refused by the Atom reader. Only a
// substring is checked here, so the RSS half and the rest of the message may change.
TEST(ParseFeed, FeedRootsOutsideTheAtom10NamespaceAreRefused) {
    EXPECT_NE(parse_error(R"(<feed version="0.3" xmlns="http://purl.org/atom/ns#"><title>t</title></feed>)")
                  .find("as Atom: root element `feed` is Atom 0.3"),
              std::string::npos);
    EXPECT_NE(parse_error("<feed><title>t</title></feed>").find("as Atom: root element `feed` is not in the Atom"),
              std::string::npos);
}

// ---------------------------------------------------------------- failures and repair

TEST(ParseFeed, HtmlPageFailsWithEachReadersRootComplaint) {
    // Captures logs so the test can show that a plain refusal writes nothing; only a repair logs.
    LogCapture logs;
    // The XHTML namespace on html makes this well-formed XML, so both readers fail at their root
    // check, each with its own wording.
    std::string err = parse_error(R"(<!DOCTYPE html>
<html xmlns="http://www.w3.org/1999/xhtml"><head><title>Home</title></head><body><p>Hi</p></body></html>)");
    EXPECT_EQ(err,
              "not a valid feed (as RSS: expected root element `rss` or `rdf:RDF`, found `html`; "
              "as Atom: expected root element `feed`, found `html`)");
    EXPECT_TRUE(logs.events().empty());
}

TEST(ParseFeed, BareAmpersandInATitleIsRepairedWithOneWarning) {
    LogCapture logs;
    // The bare ampersand in the title and the one in the link's query string make the document
    // ill-formed. After repair it parses, and the text reads as the original characters. The
    // references in the second item, named, decimal and hex, are not touched.
    Channel ch = parse_ok(R"(<?xml version="1.0"?>
<rss version="2.0"><channel><title>Answers</title>
  <item><title>Q&A</title><link>https://example.org/?a=1&b=2</link></item>
  <item><title>Caf&eacute; &copy; 2026 &#8217; &#x27;</title></item>
</channel></rss>)");
    ASSERT_EQ(ch.items.size(), 2u);
    EXPECT_EQ(ch.items[0].title, "Q&A");
    EXPECT_EQ(ch.items[0].link, "https://example.org/?a=1&b=2");
    EXPECT_EQ(ch.items[1].title, "Caf\u00e9 \u00a9 2026 \u2019 '");  // references left alone
    // One warning per document, not per ampersand: two were repaired here, yet the warning appears
    // once, at Warn level and with no structured fields.
    EXPECT_EQ(logs.count(kRepairWarning), 1u);
    ASSERT_EQ(logs.events().size(), 1u);
    EXPECT_EQ(logs.events()[0].level, LogLevel::Warn);
    EXPECT_TRUE(logs.events()[0].fields.empty());
}

// Repair is not specific to RSS: a repaired Atom document is accepted and logs the same warning.
TEST(ParseFeed, RepairedAtomDocumentIsAcceptedToo) {
    LogCapture logs;
    Channel ch = parse_ok(atom_entry("<title>Tom & Jerry</title>"));
    ASSERT_EQ(ch.items.size(), 1u);
    EXPECT_EQ(ch.items[0].title, "Tom & Jerry");
    EXPECT_EQ(logs.count(kRepairWarning), 1u);
}

// When repair changes nothing, or the repaired text still fails, the error comes from the original
// bytes and no warning is logged.
TEST(ParseFeed, FailureAfterRepairReportsTheFirstErrorsAndLogsNothing) {
    struct Case {
        const char* name;
        std::string body;
        std::string want;
    };
    // Row one: &bogus; is a name followed by ;, so repair leaves it and there is no second
    // attempt. Row two: the repaired text still lacks </rss>, yet the ampersand error from the
    // first attempt is reported. Row three: a body declared ISO-8859-1 is not repaired at all. Row
    // four: an empty body gets the same message from both readers.
    const Case cases[] = {
        {"only references: no second attempt",
         "<rss><channel><title>&copy; &bogus;</title></channel></rss>",
         "not a valid feed (as RSS: XML error at line 1, column 36: Entity 'bogus' not defined; "
         "as Atom: XML error at line 1, column 36: Entity 'bogus' not defined)"},
        {"repair does not help: first errors kept",
         "<rss><channel><title>A & B</title></channel>",
         "not a valid feed (as RSS: XML error at line 1, column 25: xmlParseEntityRef: no name; "
         "as Atom: XML error at line 1, column 25: xmlParseEntityRef: no name)"},
        {"not UTF-8: never repaired",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><title>Caf\xe9 & bar</title></channel></rss>",
         "not a valid feed (as RSS: XML error at line 1, column 71: xmlParseEntityRef: no name; "
         "as Atom: XML error at line 1, column 71: xmlParseEntityRef: no name)"},
        {"empty body", "",
         "not a valid feed (as RSS: XML error at line 1, column 1: Document is empty; "
         "as Atom: XML error at line 1, column 1: Document is empty)"},
    };
    for (const auto& c : cases) {
        // A fresh LogCapture for each row, so a warning from one row cannot be counted against
        // another.
        LogCapture logs;
        EXPECT_EQ(parse_error(c.body), c.want) << c.name;
        EXPECT_TRUE(logs.events().empty()) << c.name;
    }
}

// A well-formed document with an unrelated root gets one complaint from each reader, each naming
// the root it found.
TEST(ParseFeed, WellFormedButWrongDocumentNamesBothRoots) {
    EXPECT_EQ(parse_error("<opml version=\"1.0\"><body/></opml>"),
              "not a valid feed (as RSS: expected root element `rss` or `rdf:RDF`, found `opml`; "
              "as Atom: expected root element `feed`, found `opml`)");
}

// repair_ampersands returns the text and the number of ampersands it escaped. Going by the rows,
// an & is left alone when a decimal or hex character reference follows, or one to nine name
// characters and then ;, whether or not the name is known. Anything else is escaped: &;, a name
// running to the end, ten name characters, or a non-ASCII byte.
TEST(RepairAmpersands, EscapesOnlyAmpersandsThatStartNoReference) {
    struct Case {
        const char* name;
        const char* input;
        const char* want;
        size_t repairs;
    };
    // The scan does not track markup, so ampersands inside CDATA are escaped like any other. In
    // &&x; only the first ampersand counts, since the second starts a reference.
    const Case cases[] = {
        {"no ampersand", "plain text", "plain text", 0},
        {"Q&A", "Q&A", "Q&amp;A", 1},
        {"AT&T", "AT&T rocks", "AT&amp;T rocks", 1},
        {"spaced", "a & b", "a &amp; b", 1},
        {"&; has no name", "&;", "&amp;;", 1},
        {"at the very end", "end&", "end&amp;", 1},
        {"name runs to the end", "x &amp", "x &amp;amp", 1},
        {"named reference", "&nbsp;", "&nbsp;", 0},
        {"decimal reference", "&#8217;", "&#8217;", 0},
        {"hex reference", "&#x27;", "&#x27;", 0},
        {"unknown name left alone", "&bogus;", "&bogus;", 0},
        {"already escaped", "&amp;", "&amp;", 0},
        {"nine name characters", "&abcdefghi;", "&abcdefghi;", 0},
        {"ten name characters", "&abcdefghij;", "&amp;abcdefghij;", 1},
        {"query string", "?a=1&b=2&c=3", "?a=1&amp;b=2&amp;c=3", 2},
        {"double ampersand", "&&x;", "&amp;&x;", 1},
        {"non-ASCII after", "&\xc3\xa9;", "&amp;\xc3\xa9;", 1},
        {"CDATA not special", "<![CDATA[a & b]]>", "<![CDATA[a &amp; b]]>", 1},
    };
    for (const auto& c : cases) {
        auto [out, n] = repair_ampersands(c.input);
        EXPECT_EQ(out, c.want) << c.name;
        EXPECT_EQ(n, c.repairs) << c.name;
    }
}

// ---------------------------------------------------------------- encodings

TEST(ParseFeed, DocumentsInEveryEncodingGiveUtf8Text) {
    // Builds a minimal RSS 2.0 document with the given XML declaration, which may be empty, and
    // the title as raw bytes.
    auto rss = [](std::string_view decl, std::string_view title) {
        return std::string(decl) + "<rss version=\"2.0\"><channel><title>" + std::string(title) +
               "</title></channel></rss>";
    };
    // Widens single-byte text to UTF-16 by pairing each byte with a zero byte in the chosen order,
    // optionally after a BOM. Because bytes are widened directly, a byte such as 0xE9 becomes code
    // point U+00E9, so the Latin-1 title lands as the same characters.
    auto utf16 = [](std::string_view ascii_or_latin1, bool big_endian, bool bom) {
        std::string out;
        if (bom) out += big_endian ? "\xFE\xFF" : "\xFF\xFE";
        for (unsigned char c : ascii_or_latin1) {
            // hi is always zero; only the byte order decides whether it comes first.
            char hi = 0, lo = static_cast<char>(c);
            out += big_endian ? hi : lo;
            out += big_endian ? lo : hi;
        }
        return out;
    };
    struct Case {
        const char* name;
        std::string body;
        std::string want;
    };
    // Each legacy-encoding row writes the title as raw bytes in the encoding its declaration
    // names, and expects the same text as UTF-8. The UTF-16 rows without BOM or declaration must
    // be recognised from the bytes of the opening <, and whitespace before the declaration is
    // accepted.
    const Case cases[] = {
        {"UTF-8", rss("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "Caf\xc3\xa9"), "Caf\u00e9"},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + rss("<?xml version=\"1.0\"?>", "Caf\xc3\xa9"), "Caf\u00e9"},
        {"ISO-8859-1", rss("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "Caf\xe9"), "Caf\u00e9"},
        {"windows-1252 quotes", rss("<?xml version=\"1.0\" encoding=\"windows-1252\"?>", "\x93hi\x94 \x80"),
         "\u201chi\u201d \u20ac"},
        {"windows-1251", rss("<?xml version=\"1.0\" encoding=\"windows-1251\"?>", "\xcf\xf0\xe8\xe2\xe5\xf2"),
         "\u041f\u0440\u0438\u0432\u0435\u0442"},
        {"KOI8-R", rss("<?xml version=\"1.0\" encoding=\"KOI8-R\"?>", "\xf0\xd2\xc9\xd7\xc5\xd4"),
         "\u041f\u0440\u0438\u0432\u0435\u0442"},
        {"Shift_JIS", rss("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>", "\x93\xfa\x96\x7b"), "\u65e5\u672c"},
        {"EUC-KR", rss("<?xml version=\"1.0\" encoding=\"EUC-KR\"?>", "\xc7\xd1\xb1\xb9"), "\ud55c\uad6d"},
        {"Big5", rss("<?xml version=\"1.0\" encoding=\"Big5\"?>", "\xa4\xa4\xa4\xe5"), "\u4e2d\u6587"},
        {"UTF-16LE with BOM", utf16(rss("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "Caf\xe9"), false, true),
         "Caf\u00e9"},
        {"UTF-16BE with BOM", utf16(rss("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "Caf\xe9"), true, true),
         "Caf\u00e9"},
        {"UTF-16LE, no BOM, no declaration", utf16(rss("", "Caf\xe9"), false, false), "Caf\u00e9"},
        {"UTF-16BE, no BOM, no declaration", utf16(rss("", "Caf\xe9"), true, false), "Caf\u00e9"},
        {"blank lines before the declaration", "\r\n\n  " + rss("<?xml version=\"1.0\"?>", "Caf\xc3\xa9"),
         "Caf\u00e9"},
    };
    // ASSERT ends the test at the first row that fails to parse, because r->title would not exist
    // for it.
    for (const auto& c : cases) {
        auto r = parse_feed(c.body);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().chain();
        EXPECT_EQ(r->title, c.want) << c.name;
    }
}

// Decoded text short enough to sit inside the string object itself: the
// parser once read it through a view left pointing into a moved-from string
// (a stack-use-after-scope under ASan, stale bytes in a release build).
TEST(ParseFeed, ShortDecodedDocumentsAreReadFromLiveMemory) {
    // Widens ASCII to units of width bytes, putting each character in the unit's low byte for the
    // chosen order. Width 2 gives UTF-16 and width 4 gives UTF-32, with no BOM unless the case
    // adds one.
    auto wide = [](std::string_view ascii, size_t width, bool big_endian) {
        std::string out;
        for (char c : ascii) {
            std::string unit(width, '\0');
            unit[big_endian ? width - 1 : 0] = c;
            out += unit;
        }
        return out;
    };
    // Every row decodes to a tiny html document, and the full message is compared, so the decoded
    // root name must come out exactly as html.
    const std::string html_refusal =
        "not a valid feed (as RSS: expected root element `rss` or `rdf:RDF`, found `html`; "
        "as Atom: expected root element `feed`, found `html`)";
    // The bodies are kept small: eight two-byte units make the 16 bytes the first two rows name,
    // and the UTF-32 row is seven four-byte units, 28 bytes.
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"UTF-16LE, 16 bytes, no BOM", wide("<html/>\n", 2, false)},
        {"UTF-16BE, 16 bytes, no BOM", wide("<html/>\n", 2, true)},
        {"UTF-16LE with BOM", "\xFF\xFE" + wide("<html/>", 2, false)},
        {"UTF-16BE with BOM and blanks before the declaration",
         "\xFE\xFF" + wide(" <?xml version='1.0'?><html/>", 2, true)},
        {"UTF-32LE, no BOM", wide("<html/>", 4, false)},
    };
    for (const auto& c : cases) {
        auto r = parse_feed(c.body);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), html_refusal) << c.name;
    }
}

// Decoding errors must come back in the result, not be printed: stderr is captured around each
// call and must stay empty. The error text must itself be valid UTF-8; in the unknown-label row,
// the label's invalid byte 0xFF appears as EF BF BD, the UTF-8 encoding of U+FFFD.
TEST(ParseFeed, InvalidUtf8AndUnknownLabelsFailTheDocumentWithoutWritingToStandardError) {
    struct Case {
        const char* name;
        std::string body;
        std::string want_in_error;
    };
    const Case cases[] = {
        {"UTF-8", "<rss><channel><title>\xff\xfe\xfd</title></channel></rss>", "Input is not proper UTF-8"},
        {"UTF-8 declared", "<?xml version=\"1.0\" encoding=\"utf-8\"?><rss><channel><title>\xc3</title></channel></rss>",
         "Input is not proper UTF-8"},
        {"unknown label", "<?xml version=\"1.0\" encoding=\"x-bogus-\xff\"?><rss/>",
         "XML error: unsupported encoding x-bogus-\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        auto r = parse_feed(c.body);
        // Capture is stopped before the ASSERT, because an ASSERT that fails returns from the test
        // and would leave stderr captured.
        const std::string stderr_text = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_NE(r.error().message().find(c.want_in_error), std::string::npos) << c.name << ": " << r.error().message();
        EXPECT_TRUE(is_valid_utf8(r.error().message())) << c.name;
        EXPECT_EQ(stderr_text, "") << c.name;
    }
}

TEST(ParseFeed, BytesTheDeclaredEncodingLacksBecomeReplacementCharacters) {
    // The Hebrew and Arabic visual/logical labels once sent libxml2's own
    // conversion into quadratic time on such bytes; now they are decoded
    // before parsing like every other encoding.
    auto rss = [](std::string_view label, std::string_view title) {
        // Builds an RSS 2.0 document whose declaration names the given label, with the title as
        // raw bytes in that encoding.
        return "<?xml version=\"1.0\" encoding=\"" + std::string(label) + "\"?><rss version=\"2.0\"><channel><title>" +
               std::string(title) + "</title></channel></rss>";
    };
    struct Case {
        const char* name;
        std::string body;
        std::string want;
    };
    // Each row mixes bytes the label maps with bytes or sequences it leaves undefined. Each
    // undefined one becomes U+FFFD while its neighbours decode normally, parsing succeeds, and
    // nothing reaches stderr.
    const Case cases[] = {
        {"iso-8859-8-i", rss("iso-8859-8-i", "\xe0\xa1\xbf\xe1"), "\u05d0\ufffd\ufffd\u05d1"},
        {"iso-8859-8-e", rss("ISO-8859-8-E", "\xa1\xe0"), "\ufffd\u05d0"},
        {"iso-8859-6-i", rss("iso-8859-6-i", "\xc7\xa1"), "\u0627\ufffd"},
        {"iso-8859-6-e", rss("iso-8859-6-e", "\xa1\xc7"), "\ufffd\u0627"},
        {"Shift_JIS", rss("Shift_JIS", "\x82\xff\x93\xfa"), "\ufffd\ufffd\u65e5"},
        {"UTF-32 beyond U+10FFFF",
         std::string("\xff\xfe\0\0", 4) + [] {
             // Builds UTF-32LE by putting three zero bytes after each ASCII character, after the
             // BOM FF FE 00 00 in front.
             std::string out;
             for (char c : std::string_view("<rss version=\"2.0\"><channel><title>")) out += std::string{c, 0, 0, 0};
             // The title is a single unit 0x00110000, one past U+10FFFF, which must come out as
             // one replacement character.
             out += std::string("\0\0\x11\0", 4);
             for (char c : std::string_view("</title></channel></rss>")) out += std::string{c, 0, 0, 0};
             return out;
         }(),
         "\ufffd"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        auto r = parse_feed(c.body);
        const std::string stderr_text = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().chain();
        EXPECT_EQ(r->title, c.want) << c.name;
        EXPECT_EQ(stderr_text, "") << c.name;
    }
}

// HTML entity names the document never declares resolve to their characters, in element text and
// in attribute values alike.
TEST(ParseFeed, UndeclaredHtmlEntitiesReadAsTheirCharacters) {
    Channel ch = parse_ok(R"(<rss version="2.0"><channel><title>a&nbsp;b&mdash;c&hellip;</title>
        <item><title>Caf&eacute;</title><category domain="caf&eacute;&nbsp;x">t&reg;</category></item>
      </channel></rss>)");
    EXPECT_EQ(ch.title, "a\u00a0b\u2014c\u2026");
    ASSERT_EQ(ch.items.size(), 1u);
    EXPECT_EQ(ch.items[0].title, "Caf\u00e9");
    ASSERT_EQ(ch.items[0].categories.size(), 1u);
    EXPECT_EQ(ch.items[0].categories[0].name, "t\u00ae");
    EXPECT_EQ(ch.items[0].categories[0].domain, "caf\u00e9\u00a0x");
}

// The document's own declarations win: its nbsp replaces the built-in meaning, and the &amp;
// inside the co value yields a plain &.
TEST(ParseFeed, EntitiesTheDocumentDeclaresAreExpanded) {
    Channel ch = parse_ok(R"(<?xml version="1.0"?>
<!DOCTYPE rss [ <!ENTITY co "Example &amp; Co"> <!ENTITY nbsp "[own nbsp]"> ]>
<rss version="2.0"><channel><title>&co; news&nbsp;here</title></channel></rss>)");
    EXPECT_EQ(ch.title, "Example & Co news[own nbsp]here");
}

// ---------------------------------------------------------------- hostile documents

TEST(ParseFeed, ExternalEntitiesNamingLocalFilesAreNeverRead) {
    // The marker file lives in a per-test temporary directory. Its text must appear in no parsed
    // field and in no error chain, whether the document is accepted or refused.
    testing::TempDir dir;
    const std::string secret_path = dir.file("secret.txt");
    testing::write_file(secret_path, "TOP-SECRET-42");
    // Four ways to name the file: a general entity with a file URL used in titles and category
    // text, a parameter entity with a bare path expanded inside the DTD, an external DTD subset,
    // and a general entity used in an Atom title and id.
    const std::string docs[] = {
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY xxe SYSTEM \"file://" + secret_path +
            "\">]><rss version=\"2.0\"><channel><title>t &xxe;</title><item><title>&xxe;</title>"
            "<category domain=\"x\">&xxe;</category></item></channel></rss>",
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY % p SYSTEM \"" + secret_path +
            "\"> %p;]><rss version=\"2.0\"><channel><title>t</title></channel></rss>",
        "<?xml version=\"1.0\"?><!DOCTYPE rss SYSTEM \"" + secret_path +
            "\"><rss version=\"2.0\"><channel><title>t</title></channel></rss>",
        "<?xml version=\"1.0\"?><!DOCTYPE feed [<!ENTITY xxe SYSTEM \"" + secret_path +
            "\">]><feed xmlns=\"http://www.w3.org/2005/Atom\"><title>&xxe;</title>"
            "<entry><id>&xxe;</id></entry></feed>",
    };
    for (const auto& doc : docs) {
        auto r = parse_feed(doc);
        // Refusal is allowed; only the marker's appearance is checked, and in the full chain
        // rather than just the top message.
        if (!r) {
            EXPECT_EQ(r.error().chain().find("TOP-SECRET"), std::string::npos) << r.error().chain();
            continue;
        }
        EXPECT_EQ(r->title.find("TOP-SECRET"), std::string::npos) << doc;
        for (const Item& item : r->items) {
            EXPECT_EQ(item.title.value_or("").find("TOP-SECRET"), std::string::npos) << doc;
            EXPECT_EQ(item.guid.value_or("").find("TOP-SECRET"), std::string::npos) << doc;
            for (const auto& cat : item.categories) EXPECT_EQ(cat.name.find("TOP-SECRET"), std::string::npos);
        }
    }
}

// Twelve levels of ten references each over a 30-character base, so one fully expanded &lol12;
// would be 30 times 10^12 characters, and the document uses it twice.
TEST(ParseFeed, NestedEntityExpansionBombFailsQuickly) {
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [\n<!ENTITY lol0 \"lollollollollollollollollollol\">\n";
    for (int i = 1; i <= 12; ++i) {
        doc += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) doc += "&lol" + std::to_string(i - 1) + ";";
        doc += "\">\n";
    }
    doc += "]>\n<rss version=\"2.0\"><channel><title>&lol12;</title><item><title>&lol12;</title></item>"
           "</channel></rss>";
    const auto start = std::chrono::steady_clock::now();
    auto r = parse_feed(doc);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // On an unexpected success, the streamed title size shows how far expansion got. On failure,
    // the message must be an XML error from the RSS reader.
    ASSERT_FALSE(r.has_value()) << "title of " << r->title.size() << " bytes";
    EXPECT_NE(r.error().message().find("as RSS: XML error"), std::string::npos) << r.error().message();
    // Not a timing assertion on speed, only a guard against the expansion
    // actually happening (which would take minutes and gigabytes).
    EXPECT_LT(elapsed, std::chrono::seconds(30));
}

TEST(ParseFeed, DeclaredEntityUsedOverAndOverIsBoundedAfterParsing) {
    // Within libxml2's parse-time limits, but 10 MB once every reference is
    // expanded: the text accessors' own budget refuses the document.
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [<!ENTITY big \"" + std::string(50000, 'x') +
                      "\">]>\n<rss version=\"2.0\"><channel><title>t</title>";
    // Worked: 50000 bytes times 200 references is 10,000,000 bytes, the 10 MB of the comment. The
    // RSS reader reports the text budget, while the Atom reader refuses the rss root before
    // reading any text.
    for (int k = 0; k < 200; ++k) doc += "<item><title>&big;</title></item>";
    doc += "</channel></rss>";
    EXPECT_EQ(parse_error(doc),
              "not a valid feed (as RSS: entity references expand to too much text; "
              "as Atom: expected root element `feed`, found `rss`)");

    // The same entity used a few times is fine.
    std::string few = "<!DOCTYPE rss [<!ENTITY big \"" + std::string(50000, 'x') +
                      "\">]><rss version=\"2.0\"><channel><title>t</title><item><title>&big;</title></item>"
                      "</channel></rss>";
    // A single reference of 50000 bytes stays within the budget and comes back whole.
    Channel ch = parse_ok(few);
    ASSERT_EQ(ch.items.size(), 1u);
    EXPECT_EQ(ch.items[0].title->size(), 50000u);
}

// ---------------------------------------------------------------- streaming

TEST(ParseFeed, StreamedParseReadsEveryEntryOfALargeDocument) {
    // Every entry is read as it ends and freed at once; nothing of one
    // entry may leak into the next.
    std::string rss = "<rss version=\"2.0\"><channel><title>Big</title><link>https://b.example/</link>";
    // The three documents grow side by side. Entry i has title t<i>, an identifier g<i> (the guid,
    // the Atom id, or for RDF the link) and, outside RDF, category c<i>.
    std::string atom = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Big</title>";
    std::string rdf = "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
                      "xmlns=\"http://purl.org/rss/1.0/\"><channel><title>Big</title></channel>";
    // 20000 entries make each document large. Checking the first two entries, one in the middle
    // and the last would catch fields shifted from one entry to another.
    constexpr int kEntries = 20000;
    for (int i = 0; i < kEntries; ++i) {
        const std::string n = std::to_string(i);
        rss += "\n  <item><title>t" + n + "</title><guid>g" + n + "</guid><category>c" + n + "</category></item>";
        atom += "\n  <entry><title>t" + n + "</title><id>g" + n + "</id><category term=\"c" + n + "\"/></entry>";
        rdf += "\n  <item><title>t" + n + "</title><link>g" + n + "</link></item>";
    }
    rss += "</channel></rss>";
    atom += "</feed>";
    rdf += "</rdf:RDF>";
    for (const std::string* doc : {&rss, &atom, &rdf}) {
        Channel ch = parse_ok(*doc);
        EXPECT_EQ(ch.title, "Big");
        ASSERT_EQ(ch.items.size(), static_cast<size_t>(kEntries));
        for (int i : {0, 1, 9999, kEntries - 1}) {
            const std::string n = std::to_string(i);
            EXPECT_EQ(ch.items[i].title, "t" + n);
            // The RDF items carry their g<i> in link, so for RDF the check compares link instead
            // of guid, and categories are skipped.
            EXPECT_EQ(doc == &rdf ? ch.items[i].link : ch.items[i].guid, "g" + n);
            if (doc != &rdf) {
                EXPECT_EQ(ch.items[i].categories, (std::vector<Category>{{"c" + n, std::nullopt}}));
            }
        }
    }
}

TEST(ParseFeed, TextAndMarkupBetweenEntriesIsIgnored) {
    // Text, CDATA, references, comments and processing instructions beside
    // the entries; elements that are not entries; a second channel.
    Channel ch = parse_ok(R"(<?xml version="1.0"?>
<!-- before --><?pi before?>
<!DOCTYPE rss [<!ENTITY e "entity text">]>
<rss version="2.0">stray text<channel>
  loose text &amp; &e; &nbsp; <![CDATA[cdata]]> <!-- c --> <?pi x?>
  <image><title>not the channel title</title><url>u</url></image>
  <item><title>one</title><description>a <!-- kept out --> b</description></item>
  between &e;
  <title>Channel</title>
  <item><title>two</title> text in an item is its own <guid>g2</guid></item>
  <link>https://c.example/</link><link>https://second.example/</link>
  tail <![CDATA[x]]>
</channel><channel><title>Second</title><item><title>not read</title></item></channel>
after</rss><!-- after -->)");
    // Only the first channel is read, and its title element sets ch.title even though it comes
    // after an item, while image/title does not. Of the two channel links, the first is kept.
    EXPECT_EQ(ch.title, "Channel");
    EXPECT_EQ(ch.link, "https://c.example/");
    ASSERT_EQ(ch.items.size(), 2u);
    EXPECT_EQ(ch.items[0].title, "one");
    // The comment inside description is dropped, but the spaces on both sides remain, giving two
    // spaces.
    EXPECT_EQ(ch.items[0].description, "a  b");
    EXPECT_EQ(ch.items[1].title, "two");
    // Stray text inside the item does not disturb the guid read after it.
    EXPECT_EQ(ch.items[1].guid, "g2");
}

TEST(ParseFeed, EntityContentIsNeverReadAsEntries) {
    // A declared entity whose text holds markup: referenced beside the
    // items it adds none; inside an item it gives its text.
    const char* doc = R"(<?xml version="1.0"?>
<!DOCTYPE rss [<!ENTITY fake "<item><title>fake</title></item>">]>
<rss version="2.0"><channel><title>t</title>&fake;
  <item><title>real</title><description>&fake;</description></item>&fake;</channel></rss>)";
    // Referenced beside the items, the entity's markup adds no item, so only the real one is
    // counted. Inside description, only its text remains, the inner title's word.
    Channel ch = parse_ok(doc);
    ASSERT_EQ(ch.items.size(), 1u);
    EXPECT_EQ(ch.items[0].title, "real");
    EXPECT_EQ(ch.items[0].description, "fake");

    const char* atom = R"(<?xml version="1.0"?>
<!DOCTYPE feed [<!ENTITY fake "<entry><title>fake</title></entry>">]>
<feed xmlns="http://www.w3.org/2005/Atom"><title>t</title>&fake;<entry><title>real &fake;</title></entry></feed>)";
    // The same holds for Atom: &fake; between entries adds none, and inside a title it gives only
    // its text.
    Channel a = parse_ok(atom);
    ASSERT_EQ(a.items.size(), 1u);
    EXPECT_EQ(a.items[0].title, "real fake");
}

TEST(ParseFeed, AnErrorAfterTheEntriesStillFailsTheDocument) {
    // Entries are read before the end is reached; the late error wins, and
    // a late unreadable Atom date is reported once the XML is whole.
    EXPECT_EQ(parse_error("<rss version=\"2.0\"><channel><item><title>a</title></item></channel></rss><junk/>"),
              "not a valid feed (as RSS: XML error at line 1, column 74: Extra content at the end of the document; "
              "as Atom: XML error at line 1, column 74: Extra content at the end of the document)");
    // The bad date is in entry 1 and a valid entry follows, yet the error still names entry 1.
    EXPECT_EQ(parse_error("<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><updated>bad</updated></entry>"
                          "<entry><updated>2026-01-01T00:00:00Z</updated></entry></feed>"),
              "not a valid feed (as RSS: expected root element `rss` or `rdf:RDF`, found `feed`; "
              "as Atom: entry 1: `updated` is not a date: bad)");
}

// ---------------------------------------------------------------- the corpus

// The corpus ships with the sources (tests/data/corpus): a missing one is a
// broken checkout, not a reason to skip.
bool have_corpus() { return std::filesystem::is_directory(std::string(TARNWICK_CORPUS_DIR) + "/feeds"); }

// Joins TARNWICK_CORPUS_DIR, feeds and the relative path, and returns the file's bytes unchanged
// for parse_feed.
std::string corpus_file(std::string_view rel) {
    return testing::read_file(std::string(TARNWICK_CORPUS_DIR) + "/feeds/" + std::string(rel));
}

// Walks every regular file under the corpus and sorts the outcomes: a file in broken must fail,
// and any other file must parse. The final counts then tie the list to the directory, so a file
// that is listed but missing, or added without a decision, is noticed.
TEST(ParseFeedCorpus, EveryWellFormedFeedParsesAndExactlyTheBrokenDocumentsFail) {
    ASSERT_TRUE(have_corpus()) << "no corpus at " << TARNWICK_CORPUS_DIR;
    // Entries are compared exactly against the relative path string built below, so they must be
    // spelled as paths under feeds.
    const std::set<std::string> broken = {
        // gzip-compressed bodies (the HTTP client decodes them before parsing)
        "node-feedparser/compressed.xml.gz",
        "node-feedparser/invalid-characters-gzipped.xml.gz",
        // empty documents
        "feedparser/illformed/rss_empty_document.xml",
        "gofeed/parser/universal/empty_feed.xml",
        "newsboat/empty.xml",
        // HTML pages
        "feedjira-2009/JoomlapoweredSite.xml",
        "feedjira-2009/SFRubyorgHome.xml",
        "feedjira-2009/scRUBYt.xml",
        "feedjira-2009/titleunknown.xml",
        "feedvalidator/rss/must/missing_rss2.xml",
        "node-feedparser/notafeed.html",
        "simplepie/fftests.html",
        // other roots: OPML, CDF, RSS 1.1, Atom entry documents, arbitrary XML
        "feed-rs/atom/atom_entry_1.xml",
        "feed-rs/xml/xml_iso8859.xml",
        "feed-rs/xml/xml_sample_1.xml",
        "feed-rs/xml/xml_sample_2.xml",
        "feedjira-2009/google-reader-subscriptions.xml",
        "feedparser/wellformed/cdf/item_title.xml",
        "feedvalidator/atom/4.1.2/entry-source-author.xml",
        "feedvalidator/rss/must/missing_rss.xml",
        "feedvalidator/rss11/must/pos-minimal.xml",
        "feedvalidator/rss11/must/pos-single-item.xml",
        "gofeed/parser/universal/unknown_feed.xml",
        // Atom 0.3 (namespace http://purl.org/atom/ns#)
        "feedparser/encoding/bozo_http_i18n.xml",
        "feedparser/encoding/http_i18n.xml",
        "feedparser/encoding/no_content_type_encoding.xml",
        "feedparser/wellformed/amp/amp01.xml",
        "feedparser/wellformed/amp/amp33.xml",
        "feedparser/wellformed/amp/attr01.xml",
        "feedparser/wellformed/atom/entry_issued.xml",
        "feedparser/wellformed/atom/entry_title.xml",
        "feedparser/wellformed/atom/entry_title_inline_markup.xml",
        "gofeed/parser/atom/issue_275_atom03_version.xml",
        "gofeed/parser/universal/atom03_feed.xml",
        "rome/core/atom_0.3.xml",
        "rome/core/atom_0.3_DC_Sy.xml",
        // feed roots outside the Atom 1.0 namespace (none, wrong URI, wrong case)
        "feed-rs/atom/atom_example_1.xml",
        "feedparser/wellformed/atom10/entry_id_with_attributes.xml",
        "feedvalidator/atom/1.2/missing-namespace.xml",
        "feedvalidator/atom/1.2/wrong-namespace-case.xml",
        "feedvalidator/atom/1.2/wrong-namespace.xml",
        // unreadable Atom entry dates (day 32, hour 25, "T" between blanks,
        // year alone, free text, one-digit second)
        "feedvalidator/atom/3.3/published_bad_day.xml",
        "feedvalidator/atom/3.3/published_bad_hours.xml",
        "feedvalidator/atom/3.3/published_extra_spaces.xml",
        "feedvalidator/atom/3.3/published_year_only.xml",
        "feedvalidator/atom/4.2.15/updated-invalid-date.xml",
        "rome/core/atom_1.0_b.xml",
        // bytes invalid in the declared or default encoding, or a charset
        // only the HTTP header named
        "feedjira-2009/IanLandsmansWeblogv20.xml",
        "feedparser/encoding/bozo_encoding_mismatch_crash.xml",
        "feedparser/encoding/bozo_invalid-bytes-with-bom.xml",
        "feedparser/encoding/bozo_linenoise.xml",
        "feedparser/encoding/http_text_xml_charset_2.xml",
        "feedparser/illformed/chardet/big5.xml",
        "feedparser/illformed/chardet/eucjp.xml",
        "feedparser/illformed/chardet/euckr.xml",
        "feedparser/illformed/chardet/gb2312.xml",
        "feedparser/illformed/chardet/koi8r.xml",
        "feedparser/illformed/chardet/shiftjis.xml",
        "feedparser/illformed/chardet/tis620.xml",
        "feedparser/illformed/chardet/windows1255.xml",
        "rss-parser/uolNoticias.rss",
        // unknown encoding labels
        "feedparser/encoding/bozo_bogus_encoding.xml",
        "feedvalidator/xml/must/xml_declares_unknown_encoding.xml",
        // a comment before the XML declaration
        "feedparser/illformed/rdf_channel_empty_textinput.xml",
        "feedparser/illformed/rss_incomplete_cdata.xml",
        "rome/core/jira_issue1.xml",
        // truncated (last end tag unclosed), mismatched tags, NUL and other
        // forbidden characters, invalid character references, junk after the root
        "feed-rs/rss2/rss_2.0_invalid_1.xml",
        "feedjira-2009/CoryForsyth.xml",
        "feedjira-2009/NotSoStupid.xml",
        "feedparser/entities/160.xml",
        "feedparser/entities/8217.xml",
        "feedparser/entities/attr_amp.xml",
        "feedparser/entities/hex_entity_x_lowercase.xml",
        "feedparser/entities/query_variable_entry.xml",
        "feedparser/illformed/aaa_illformed.xml",
        "feedparser/illformed/rss_item_link_corrupted_ampersands.xml",
        "feedvalidator/rss/must/invalid_xml.xml",
        "feedvalidator/rss20/data-types-characterdata/amp-HEX-upper.xml",
        "feedvalidator/rss20/data-types-characterdata/amp-hex-name.xml",
        "rss-parser/unrecognized.rss",
    };
    // quiet absorbs the repair warnings many corpus files cause; this test asserts nothing about
    // logs.
    LogCapture quiet;
    const std::filesystem::path root = std::string(TARNWICK_CORPUS_DIR) + "/feeds";
    size_t parsed = 0, failed = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string rel = std::filesystem::relative(entry.path(), root).string();
        auto r = parse_feed(testing::read_file(entry.path().string()));
        const bool expect_failure = broken.contains(rel);
        if (r) {
            ++parsed;
            EXPECT_FALSE(expect_failure) << rel << " parsed, but is listed as broken";
        } else {
            ++failed;
            EXPECT_TRUE(expect_failure) << rel << ": " << r.error().message();
            // Every refusal, whatever its cause, must use the two-reader message form, RSS half
            // first.
            EXPECT_TRUE(r.error().message().starts_with("not a valid feed (as RSS: ")) << rel;
        }
    }
    // Each failure was already checked to be listed, so failed equal to broken.size() means every
    // listed file was found and failed; the total pins the corpus at 786 files.
    EXPECT_EQ(failed, broken.size());
    EXPECT_EQ(parsed + failed, 786u);
}

// Spot-checks accepted corpus documents: channel title, item count, and the first item's title,
// link and pub_date. RSS dates are compared as written, trailing whitespace included. Atom dates
// appear in the rewritten form, and an Atom entry without a date shows the epoch. The channel
// title is a plain string, so a feed without one is expected as empty.
TEST(ParseFeedCorpus, CuratedDocumentsGiveTheExpectedTitlesCountsLinksAndDates) {
    ASSERT_TRUE(have_corpus()) << "no corpus at " << TARNWICK_CORPUS_DIR;
    // The first_ fields are optional so a row can expect an absent title, link or date; they are
    // not read for rows with zero items.
    struct Case {
        const char* path;
        std::string title;
        size_t items;
        std::optional<std::string> first_title;
        std::optional<std::string> first_link;
        std::optional<std::string> first_pub_date;
    };
    // Counts, titles, first links and RSS dates agree with an independent
    // XML reader; Atom dates were converted independently as well.
    const Case cases[] = {
        {"feed-rs/atom/atom_example_2.xml", "The Register - Science", 2, "Will someone plz dump our shizz on the Moon, NASA begs as one of the space biz vendors drops out", "http://go.theregister.com/feed/www.theregister.co.uk/2019/07/31/orbitbeyond_drops_nasa_moon_contract/", "Wed, 31 Jul 2019 11:54:28 +0000"},
        {"feed-rs/atom/atom_example_6.xml", "Release notes from feed-rs", 4, "0.2.0", "https://github.com/feed-rs/feed-rs/releases/tag/v0.2.0", "Sun, 19 Jan 2020 16:08:59 +1100"},
        {"feed-rs/atom/atom_mediarss_reddit_1.xml", "newest submissions : homelab", 25, "Any reason to keep 1G connections to my servers?", "https://ud.reddit.com/r/homelab/comments/157kyrd/any_reason_to_keep_1g_connections_to_my_servers/", "Sun, 23 Jul 2023 17:38:30 +0000"},
        {"feedjira-2009/AdamBitscribe.xml", "Adam @ Bitscribe", 10, "PHP DateTime Class", "http://adam.blogs.bitscribe.net/2007/07/02/php-datetime-class/", "Tue, 3 Jul 2007 02:31:58 +0000"},
        {"feedjira-2009/AmazonWebServicesBlog.xml", "Amazon Web Services Blog", 10, "AWS Job: Architect & Designer Position in Turkey", "http://aws.typepad.com/aws/2009/01/aws-job-architect-designer-position-in-turkey.html", "Fri, 16 Jan 2009 10:21:00 -0800"},
        {"feedjira-2009/BambooBlogHome.xml", "Bamboo Blog - Home", 15, "Story Workshops and the Brain Dump", "http://blog.new-bamboo.co.uk/2009/1/19/story-workshops-and-the-brain-dump", "Mon, 19 Jan 2009 09:00:00 +0000"},
        {"feedjira-2009/ChadFowlercomHome.xml", "ChadFowler.com - Home", 15, "Rails Studio in January", "http://www.chadfowler.com/2008/12/30/rails-studio-in-january", "Tue, 30 Dec 2008 16:47:00 +0000"},
        {"feedparser/wellformed/atom10/entry_link_no_href_link_priority.xml", "", 2, std::nullopt, std::nullopt, "Thu, 1 Jan 1970 00:00:00 +0000"},
        {"feedparser/wellformed/atom10/entry_link_rel_enclosure_no_href.xml", "", 2, std::nullopt, "http://www.example.com/alternate", "Thu, 1 Jan 1970 00:00:00 +0000"},
        {"feedparser/wellformed/node_precedence/atom10_arbitrary_element.xml", "", 2, std::nullopt, std::nullopt, "Thu, 1 Jan 1970 00:00:00 +0000"},
        {"feedparser/wellformed/node_precedence/atom10_id.xml", "", 2, std::nullopt, std::nullopt, "Thu, 1 Jan 1970 00:00:00 +0000"},
        {"feedvalidator/atom/3.3/duplicate-updated.xml", "Example Feed", 2, "Atom-Powered Robots Run Amok", "http://example.org/2003/12/13/atom03", "Sat, 13 Dec 2003 18:30:02 +0000"},
        {"feedvalidator/atom/4.2.7.2/link-rel-iana.xml", "Testing Link Rels", 2, "Does your reader support http://www.iana.org/assignments/relation/alternate properly? ", "http://www.snellspace.com/public/alternate", "Tue, 25 Apr 2006 12:12:12 +0000"},
        {"gofeed/parser/atom/issue_275_extensions_and_source.xml", "t", 4, "e1", std::nullopt, "Thu, 1 Jan 1970 00:00:00 +0000"},
        {"newsboat/atom10_1.xml", "test atom", 3, "A gentle introduction to Atom testing", "http://example.com/atom_testing.html", "Tue, 30 Dec 2008 20:04:15 +0000"},
        {"newsboat/atom10_2.xml", "Media test feed", 6, "using regular content", "http://example.com/1.html", "Thu, 1 Jan 1970 00:00:00 +0000"},
        {"newsboat/atom10_feed_authors.xml", "Author Test Feed", 9, "Entry Without Author", "http://example.com/1.html", "Thu, 1 Jan 1970 00:00:00 +0000"},
        {"newsboat/items_without_titles.xml", "test atom", 5, std::nullopt, "http://example.com/a-gentle-introduction-to-testing.html", "Tue, 30 Dec 2008 20:04:15 +0000"},
        {"node-feedparser/intertwingly.atom", "Sam Ruby", 20, "Inhibiting Suspend", "/blog/2012/07/16/Inhibiting-Suspend", "Mon, 16 Jul 2012 08:48:01 -0700"},
        {"node-feedparser/tpm.atom", "All TPM News", 20, "Hannity Announces Fox Has Hired Sebastian Gorka As NatSec Strategist", "/livewire/hannity-announces-fox-hired-sebastian-gorka-national-security-strategist", "Wed, 8 Nov 2017 18:15:58 -0500"},
        {"rome/core/atom_1.0.xml", "atom_1.0.feed.title", 2, "atom_1.0.feed.entry[0].title", "http://example.com/blog/entry1", "Sat, 1 Jan 2000 01:00:00 +0000"},
        {"rome/core/atom_1.0_bray.xml", "Tim Bray style feed", 2, "Entry1", "entry1", "Sun, 5 Nov 2006 12:00:00 -0800"},
        {"rome/core/atom_1.0_ruby.xml", "Sam Ruby style", 2, "Bloggy-blog", "bloggy-blog", "Sat, 4 Nov 2006 18:23:33 -0500"},
        {"rss-parser/atom-customfields.atom", "L2inc", 15, "Buy Now, Bitches*", "https://www.youtube.com/watch?v=lR-w1h5ONOY", "Thu, 14 Sep 2017 18:03:34 +0000"},
        {"rss-parser/feedburner.atom", "Google Ads Developer Blog", 25, "AdWords and DFP Java client library will soon require Java 7+", "http://feedproxy.google.com/~r/blogspot/lQlzL/~3/Zjf41PDVLAc/adwords-and-dfp-java-client-library.html", "Fri, 3 Jun 2016 07:38:00 -0700"},
        {"rss-parser/gulp-atom.atom", "Release notes from gulp", 10, "v3.9.0", "/gulpjs/gulp/releases/tag/v3.9.0", "Mon, 1 Jun 2015 23:49:41 +0200"},
        {"feed-rs/rss0/rss_0.91_spec_1.xml", "WriteTheWeb", 2, "Giving the world a pluggable Gnutella", "http://writetheweb.com/read.php?item=24", std::nullopt},
        {"feed-rs/rss0/rss_0.92_spec_1.xml", "Dave Winer: Grateful Dead", 3, std::nullopt, std::nullopt, std::nullopt},
        {"feed-rs/rss2/rss_2.0_relurl_1.xml", "Insanity Industries", 2, "Pareto-optimal compression", "https://insanity.industries/post/pareto-optimal-compression/", "Tue, 02 Mar 2021 23:39:15 +0100"},
        {"feed-rs/rss2/rss_2.0_spec_1.xml", "Scripting News", 2, std::nullopt, std::nullopt, "Sun, 29 Sep 2002 19:59:01 GMT"},
        {"feedjira-2009/AListApart.xml", "A List Apart", 2, "Elevate Web Design at the University Level", "http://www.alistapart.com/articles/elevatewebdesignattheuniversitylevel", "Sun, 18 Jan 2009 18:24:37 GMT"},
        {"feedjira-2009/AllThingsDistributed.xml", "All Things Distributed", 15, "Eventually Consistent - Revisited", "http://www.allthingsdistributed.com/2008/12/eventually_consistent.html", "Tue, 23 Dec 2008 00:15:07 -0800"},
        {"feedjira-2009/AmitGuptasBlog.xml", "Amit Gupta's Blog", 20, "Upcoming Speaking Engagements: Macworld, PMA, SXSW", "http://feeds.feedburner.com/~r/AmitGuptasWeblog/~3/505527976/", "Wed, 07 Jan 2009 19:46:41 +0000"},
        {"feedvalidator/rss20/data-types-datetime/everything.xml", "Date Tests", 30, "01. Simple date", std::nullopt, "Thu, 09 Feb 2006 23:59:45 +0000"},
        {"feedvalidator/rss20/element-channel-item-guid/guid_duplicate_value.xml", "Invalid GUID", 2, "foo", std::nullopt, std::nullopt},
        {"feedvalidator/rss20/element-channel-item-guid/guid_duplicate_value_cdata.xml", "Invalid GUID", 2, "foo", std::nullopt, std::nullopt},
        {"newsboat/rss.xml", "AK's moblog", 8, "Teh Saxxi", "http://aksmoblog.blogspot.com/2006/12/teh-saxxi.html", "Wed, 20 Dec 2006 21:42:06 +0000"},
        {"newsboat/rss092_1.xml", "Example Channel", 3, "1 < 2", "http://example.com/1_less_than_2.html", std::nullopt},
        {"newsboat/rss20_2.xml", "my weblog", 3, std::nullopt, std::nullopt, "Fri, 12 Dec 2008 02:36:10 +0100"},
        {"node-feedparser/iconv.xml", "Новости Оренбурга и области / Раздел Новости", 10, "В Бузулуке главные стройплощадки – детсад и Ледовый дворец", "http://www.oren.ru/news/2743422/", "Wed, 22 Jan 2014 20:31:31 +0600"},
        {"node-feedparser/illegally-nested.xml", "PCMag.com: the Official John C. Dvorak RSS Feed", 10, "My Professional Armchair Analysis of CES", "http://feedproxy.google.com/~r/ziffdavis/pcmag/dvorak/~3/0O-eUfOYo94/0,2817,2525649,00.asp", "Wed, 17 Jan 2018 15:50:00 EST"},
        {"node-feedparser/rss-with-item-scoped-html-base.xml", "Item Scoped HTML Base", 2, "First", "first", std::nullopt},
        {"rome/core/CDATATestFeed.xml", "test", 2, "item1", "http://rtl-now.rtl.de/awz.php?container_id=26908&paytype=ppv&productdetail=1&na=1", "Wed, 05 Aug 2009 07:30:00 +0200"},
        {"rome/core/issue137-rss.xml", "Spotlight", 4, "Single-Session Primary Schools", "http://feedproxy.google.com/~r/singapore-education/spotlight/~3/vnNsA4Hdk6U/", "Fri, 25 Sep 2009 10:00:00 +0800"},
        {"rome/core/rss_0.91N.xml", "rss_0.91N.channel.title", 2, "rss_0.91N.channel.item[0].title", "rss_0.91N.channel.item[0].link", std::nullopt},
        {"rss-parser/content-encoded.rss", "Food in Invironment on Medium", 7, "THE CREATIVE FORAGER", "https://medium.com/invironment/the-creative-forager-125af37d838f?source=rss----d12c403d4976--food", "Mon, 09 Apr 2018 18:55:38 GMT"},
        {"rss-parser/encoding.rss", "Jornal de Notícias - Últimas Notícias", 40, "Mãe de utente é a nova presidente da Raríssimas", "http://feeds.jn.pt/~r/JN-ULTIMAS/~3/UBnb8Ra3Q1U/sonia-laig-e-a-nova-presidente-da-rarissimas-9021600.html", "Wed, 03 Jan 2018 13:47:00 GMT\n      "},
        {"rss-parser/guardian.rss", "The Guardian", 55, "Trump State of the Union address promised unity but emphasized discord", "https://www.theguardian.com/us-news/2018/jan/31/donald-trump-state-of-the-union-address-unity-discord", "Wed, 31 Jan 2018 07:26:05 GMT"},
        {"rust-rss/guid.xml", "", 2, std::nullopt, std::nullopt, std::nullopt},
        {"rust-rss/rss091.xml", "WriteTheWeb", 6, "Giving the world a pluggable Gnutella", "http://writetheweb.com/read.php?item=24", std::nullopt},
        {"rust-rss/rss092.xml", "Dave Winer: Grateful Dead", 22, std::nullopt, std::nullopt, std::nullopt},
        {"simplepie/feed_rss-2.0_for_file_mock.xml", "RSS.com", 100, "Protected: How to Start a Second Podcast", "https://rss.com/blog/how-to-start-a-second-podcast/", "Tue, 24 Jan 2023 22:12:39 +0000"},
        {"feed-rs/rss1/rss_1.0_example_1.xml", "Feed title", 2, "記事1のタイトル", "記事1のURL", std::nullopt},
        {"feed-rs/rss1/rss_1.0_spec_1.xml", "XML.com", 2, "Processing Inclusions with XSLT", "http://xml.com/pub/2000/08/09/xslt/xslt.html", std::nullopt},
        {"feedjira-2009/ArunGuptasBlog.xml", "Arun Gupta's Blog", 15, "Sun Tech Days 2009, Singapore - Welcome Reception", "http://weblogs.java.net/blog/arungupta/archive/2009/01/sun_tech_days_2_3.html", std::nullopt},
        {"feedjira-2009/HREFConsideredHarmful.xml", "HREF Considered Harmful", 10, "Chrome, V8 and Strongtalk", "http://www.avibryant.com/2008/09/chrome-v8-and-s.html", std::nullopt},
        {"feedjira-2009/InfoQPersonalizedFeedforUnregisteredUserRegisteredtoupgrade.xml", "InfoQ Personalized Feed for Unregistered User - Register to upgrade!", 15, "Solo: Engine Yard on Amazon EC2", "http://www.infoq.com/news/2009/01/engine-yard-solo", std::nullopt},
        {"feedjira-2009/Pastieampampltampampltself.xml", "Pastie << self", 15, "Survive hard economic times in the Bahamas at RailsBizConf 2009", "http://blog.pastie.org/2009/01/survive-hard-economic-times-in-the-bahamas-at-railsbizconf-2009.html", std::nullopt},
        {"feedjira-2009/RubyForgeProjectNews.xml", "RubyForge Project News", 10, "ronin-exploits 0.1.1 Released", "http://rubyforge.org/forum/forum.php?forum_id=29882", std::nullopt},
        {"feedjira-2009/Slashdot.xml", "Slashdot", 15, "Windows 7 Taskbar Not So Similar To OS X Dock After All", "http://rss.slashdot.org/~r/slashdot/eqWf/~3/SJw3jsvzN3I/article.pl", std::nullopt},
        {"feedjira-2009/blogspinn3rcom.xml", "blog.spinn3r.com", 30, "A Change in Robots.txt", "http://blog.spinn3r.com/2009/01/a-change-in-robotstxt.html", std::nullopt},
        {"feedjira-2009/tailrank.xml", "tailrank", 10, "Tailrank 2.5 Now Available", "http://blog.tailrank.com/2007/10/tailrank-25-now.html", std::nullopt},
        {"rome/core/rss_0.9.xml", "rss_0.9.channel.title", 2, "rss_0.9.item[0].title", "rss_0.9.item[0].link", std::nullopt},
        {"rome/core/rss_1.0.xml", "rss_1.0.channel.title", 2, "rss_1.0.item[0].title", "rss_1.0.item[0].link", std::nullopt},
        {"rome/core/rss_1.0_DC_Sy.xml", "rss_1.0.channel.title", 2, "rss_1.0.item[0].title", "rss_1.0.item[0].link", std::nullopt},
        {"rome/core/rss_1.0_DC_multi.xml", "rss_1.0.channel.title", 2, "rss_1.0.item[0].title", "rss_1.0.item[0].link", std::nullopt},
        {"rome/modules/data/rss1.0-w3cgeo.xml", "Tagzania - http://www.tagzania.com/tag/ticino", 3, "Pugerna", "http://www.tagzania.com/item/10679", std::nullopt},
        {"rome/modules/xml/slashdot.xml", "Slashdot", 10, "The Prisoner To Be Remade On U.K. TV", "http://rss.slashdot.org/Slashdot/slashdot?m=1961", std::nullopt},
        {"rss-parser/craigslist.rss", "craigslist SF bay area | apts/housing for rent search ", 25, "Bright, Spacious Beautiful Victorian (oakland north / temescal) &#x0024;4300 3bd 1930ft<sup>2</sup>", "http://sfbay.craigslist.org/eby/apa/6186664607.html", std::nullopt},
        {"rss-parser/rss-1.rss", "Science twis", 69, "Food for fungi", "http://science.sciencemag.org/cgi/content/short/356/6343/1134-a?rss=1", std::nullopt},
        {"rust-rss/rss090.xml", "Mozilla Dot Org", 5, "New Status Updates", "http://www.mozilla.org/status/", std::nullopt},
        {"rust-rss/rss1.xml", "XML.com", 2, "Processing Inclusions with XSLT", "http://xml.com/pub/2000/08/09/xslt/xslt.html", std::nullopt},
        // Encodings, repairs and leniencies, checked by hand against the bytes.
        {"feed-rs/rss0/rss_0.91_encoding_1.xml", "Dicas-L: Dicas técnicas de Linux e Software Livre ", 1, "bash - Expansão de Parâmetros", "http://www.Dicas-L.com.br/dicas-l/20200406.php", std::nullopt},
        {"rss-parser/encoding.rss", "Jornal de Notícias - Últimas Notícias", 40, "Mãe de utente é a nova presidente da Raríssimas", "http://feeds.jn.pt/~r/JN-ULTIMAS/~3/UBnb8Ra3Q1U/sonia-laig-e-a-nova-presidente-da-rarissimas-9021600.html", "Wed, 03 Jan 2018 13:47:00 GMT\n      "},
        {"feedparser/encoding/euc-kr.xml", "년", 0, std::nullopt, std::nullopt, std::nullopt},
        {"simplepie/feed-utf16be.xml", "Test feed", 1, "Test feed title 1", "http://example.net/tests/#1.1", std::nullopt},
        {"simplepie/feed-utf16le.xml", "Test feed", 1, "Test feed title 1", "http://example.net/tests/#1.1", std::nullopt},
        {"rss-parser/itunes-missing-image.rss", "Taverncast - Happy Hour in Your Head - Since 2005", 131, "Taverncast 62 - Temporal Anomaly", "http://taverncast.com/", "07 Nov 2015 12:00:00 EST"},
        {"simplepie/feed-with-whitespace-before-xml-declaration.xml", "Whitespace before XML declaration", 0, std::nullopt, std::nullopt, std::nullopt},
        {"node-feedparser/saxerror.xml", "SAXError Test Feed", 3, "Good Item", "http://example.com/good", std::nullopt},
        {"gofeed/parser/rss/issue_305_bare_ampersand.xml", "Fish & Chips & more <3", 0, std::nullopt, std::nullopt, std::nullopt},
        {"feedparser/entities/nbsp.xml", "testing \u00a0 entity", 0, std::nullopt, std::nullopt, std::nullopt},
        {"feedparser/entities/mdash.xml", "testing \u2014 entity", 0, std::nullopt, std::nullopt, std::nullopt},
        // Declarations that the bytes contradict: the bytes decide. UTF-16 by
        // its first bytes, whatever the (unknown) label says; a byte above
        // 0x7F under "us-ascii", which names windows-1252 on the web.
        {"feedparser/encoding/u16.xml", "", 0, std::nullopt, std::nullopt, std::nullopt},
        {"feedvalidator/xml/must/xml_declares_wrong_encoding.xml", "\u00a3", 0, std::nullopt, std::nullopt, std::nullopt},
    };
    // Keeps the repair warnings of the curated documents out of the test output.
    LogCapture quiet;
    for (const auto& c : cases) {
        auto r = parse_feed(corpus_file(c.path));
        ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().chain();
        EXPECT_EQ(r->title, c.title) << c.path;
        // ASSERT on the count, so a row with the wrong number of items stops before items[0] is
        // read.
        ASSERT_EQ(r->items.size(), c.items) << c.path;
        // Feeds without entries end their row here, after the title and count checks.
        if (c.items == 0) continue;
        EXPECT_EQ(r->items[0].title, c.first_title) << c.path;
        // Links are compared as written: relative ones such as entry1 or a path starting with /
        // are not resolved against any base.
        EXPECT_EQ(r->items[0].link, c.first_link) << c.path;
        EXPECT_EQ(r->items[0].pub_date, c.first_pub_date) << c.path;
    }
}

}  // namespace
}  // namespace tarnwick
