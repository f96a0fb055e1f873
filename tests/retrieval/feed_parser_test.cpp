/*
 * Tests parse_feed, which reads RSS 2.0, RSS 1.0 (RDF) or Atom 1.0 into a Channel of Items, and
 * repair_ampersands. The document is tried both as RSS and as Atom; if both fail, one message
 * reports each reader's complaint. When a UTF-8 body fails on bare ampersands, they are escaped
 * and the parse retried once, with a single warning logged on success. Further sections cover
 * field mapping, Atom link and date rules, encodings decoded to UTF-8, and hostile documents whose
 * entities must neither leak file contents nor expand without bound. parse_ok and parse_error
 * record a wrong outcome without stopping a loop over cases.
 */
#include "retrieval/feed_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/text.h"
#include "retrieval/xml.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::LogCapture;

// Tests count log events by this exact text.
constexpr std::string_view kRepairWarning = "feed had unescaped ampersands; parsed after repairing them";

Channel parse_ok(std::string_view body) {
    // On failure the chain is printed and an empty Channel returned, so later assertions fail
    // instead of dereferencing nothing.
    auto r = parse_feed(body);
    EXPECT_TRUE(r.has_value()) << r.error().chain();
    return r ? *r : Channel{};
}

std::string parse_error(std::string_view body) {
    auto r = parse_feed(body);
    EXPECT_FALSE(r.has_value());
    // Returns the top-level message, not the chain, so expected strings match the combined "not a
    // valid feed (...)" text exactly.
    return r ? std::string() : r.error().message();
}

// ---------------------------------------------------------------- RSS

TEST(ParseFeed, Rss2ChannelAndItemsCarryEveryFieldInDocumentOrder) {
    // The namespaced siblings are traps. dc:title before title must not become the item title, and
    // atom:link rel="self" must not become the channel link. CDATA bodies come back as their raw
    // markup.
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
    Channel ch = parse_ok(doc);
    EXPECT_EQ(ch.title, "Example News");
    EXPECT_EQ(ch.link, "https://example.org/");
    ASSERT_EQ(ch.items.size(), 3u);
    const Item& first = ch.items[0];
    EXPECT_EQ(first.title, "First & best");
    EXPECT_EQ(first.link, "https://example.org/1");
    EXPECT_EQ(first.description, "<p>Body <b>one</b></p>");
    EXPECT_EQ(first.content, "<div>Full one</div>");
    EXPECT_EQ(first.guid, "id-1");
    EXPECT_EQ(first.pub_date, "Fri, 09 Jan 2026 08:05:00 +0100");  // not reformatted
    // A category without a domain attribute has nullopt, not an empty string, as its domain.
    EXPECT_EQ(first.categories,
              (std::vector<Category>{{"News", std::nullopt}, {"Tech", "https://example.org/tags"}}));
    EXPECT_EQ(ch.items[1].title, "Second");
    EXPECT_EQ(ch.items[2].title, "Third");
}

TEST(ParseFeed, ContentEncodedIsRecognisedByItsNamespaceUnderAnyPrefix) {
    // Only the prefix bound to the content module namespace counts. other:encoded has the same
    // local name in another namespace and is ignored.
    const char* doc = R"(<rss version="2.0" xmlns:c="http://purl.org/rss/1.0/modules/content/"
        xmlns:other="http://example.org/not-content/"><channel><title>t</title>
      <item><other:encoded>wrong</other:encoded><c:encoded>right</c:encoded></item></channel></rss>)";
    Channel ch = parse_ok(doc);
    ASSERT_EQ(ch.items.size(), 1u);
    EXPECT_EQ(ch.items[0].content, "right");
}

TEST(ParseFeed, ItemWithoutTitleLinkOrGuidKeepsThemAbsentNotEmpty) {
    // The second item shows empty elements giving present-but-empty values, while missing elements
    // stay nullopt.
    Channel ch = parse_ok(R"(<rss version="2.0"><channel><title>t</title>
        <item><description>only a body</description></item>
        <item><title></title><link/></item></channel></rss>)");
    ASSERT_EQ(ch.items.size(), 2u);
    EXPECT_FALSE(ch.items[0].title);
    EXPECT_FALSE(ch.items[0].link);
    EXPECT_FALSE(ch.items[0].guid);
    EXPECT_FALSE(ch.items[0].pub_date);
    EXPECT_EQ(ch.items[0].description, "only a body");
    EXPECT_EQ(ch.items[1].title, "");  // present but empty
    EXPECT_EQ(ch.items[1].link, "");
}

TEST(ParseFeed, ValidFeedsWithoutEntriesGiveAnEmptyItemList) {
    // One document per format, each with a channel title and no entries; none is an error.
    const char* docs[] = {
        R"(<rss version="2.0"><channel><title>Quiet</title><link>https://q.example/</link></channel></rss>)",
        R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/">
             <channel><title>Quiet</title><link>https://q.example/</link></channel></rdf:RDF>)",
        R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>Quiet</title></feed>)",
    };
    for (const char* doc : docs) {
        Channel ch = parse_ok(doc);
        EXPECT_EQ(ch.title, "Quiet") << doc;
        EXPECT_TRUE(ch.items.empty()) << doc;
    }
}

TEST(ParseFeed, Rss1ItemsBesideTheChannelComeInDocumentOrderWithoutDublinCoreDates) {
    // RSS 1.0 items are siblings of channel, not children. dc:date is not mapped to pub_date, but
    // a plain pubDate is, even here.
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
    EXPECT_EQ(a.link, "https://site.example/");

    // The prefix is bound to the RSS 2.0 namespace, so every element is found by namespace, not by
    // its spelling.
    Channel b = parse_ok(R"(<r:rss version="2.0" xmlns:r="http://backend.userland.com/rss2"><r:channel>
        <r:title>Prefixed</r:title><r:item><r:title>Item</r:title></r:item></r:channel></r:rss>)");
    EXPECT_EQ(b.title, "Prefixed");
    ASSERT_EQ(b.items.size(), 1u);
    EXPECT_EQ(b.items[0].title, "Item");
}

// ---------------------------------------------------------------- Atom

std::string atom_entry(std::string_view inner) {
    // Wraps the given markup in a minimal Atom 1.0 feed with a single entry.
    return "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Atom Feed</title><entry>" + std::string(inner) +
           "</entry></feed>";
}

TEST(ParseFeed, AtomEntryLinkIsTheFirstAlternateElseTheFirstLinkElseAbsent) {
    struct Case {
        const char* name;
        const char* links;
        std::optional<std::string> want;
    };
    // Rules shown by the cases: a link without rel counts as alternate, and rel is compared
    // case-sensitively, so "Alternate" is not alternate. With no alternate, the first link with an
    // href wins. A link without href is skipped.
    const Case cases[] = {
        {"self then alternate", R"(<link rel="self" href="s"/><link rel="alternate" href="a"/>)", "a"},
        {"link without rel counts as alternate", R"(<link rel="self" href="s"/><link href="plain"/>)", "plain"},
        {"first alternate wins", R"(<link rel="alternate" href="a1"/><link rel="alternate" href="a2"/>)", "a1"},
        {"only self and enclosure", R"(<link rel="self" href="s"/><link rel="enclosure" href="e"/>)", "s"},
        {"rel compared exactly", R"(<link rel="related" href="r"/><link rel="Alternate" href="A"/>)", "r"},
        {"no links", "", std::nullopt},
        {"link without href is no link", R"(<link rel="alternate"/><link rel="self" href="s"/>)", "s"},
    };
    for (const auto& c : cases) {
        // Each entry gets an id so that only the links differ between cases.
        Channel ch = parse_ok(atom_entry(std::string("<id>x</id>") + c.links));
        ASSERT_EQ(ch.items.size(), 1u) << c.name;
        EXPECT_EQ(ch.items[0].link, c.want) << c.name;
    }
}

TEST(ParseFeed, AtomPubDateIsPublishedElseUpdatedInRfc2822FormAtItsOwnOffset) {
    struct Case {
        const char* name;
        const char* dates;
        std::string want;
    };
    // published is preferred even when updated is later. The output keeps the source's own offset
    // rather than converting to UTC, and prints the day without a leading zero. Missing dates give
    // the Unix epoch. Fractions are dropped and lower-case "t" and "z" are accepted. An RFC 822
    // input in GMT comes out with +0000.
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

TEST(ParseFeed, AtomEntryFieldsMapOntoItemAndTheRestStaysAbsent) {
    // Everything uses the "a" prefix to show Atom is found by namespace. The feed-level link does
    // not become the channel link. summary, content and category are not mapped onto Item.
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
    EXPECT_EQ(ch.link, "");
    ASSERT_EQ(ch.items.size(), 3u);
    EXPECT_EQ(ch.items[0].title, "First");
    EXPECT_EQ(ch.items[0].guid, "urn:uuid:1");
    EXPECT_EQ(ch.items[0].link, "https://example.org/1");
    EXPECT_FALSE(ch.items[0].description);
    EXPECT_FALSE(ch.items[0].content);
    EXPECT_TRUE(ch.items[0].categories.empty());
    // Entity references are decoded, but the html markup is kept rather than stripped.
    EXPECT_EQ(ch.items[1].title, "<em>Second</em>");  // html title taken as written
    // Without title or id these stay absent: an empty guid would give
    // every such entry the same key.
    EXPECT_FALSE(ch.items[2].title);
    EXPECT_FALSE(ch.items[2].guid);
}

TEST(ParseFeed, AtomXhtmlTitleIsItsMarkupAsWritten) {
    // An xhtml title is returned as the serialized wrapper div, namespace declaration included.
    Channel ch = parse_ok(atom_entry(
        R"(<title type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">A <b>bold</b> move</div></title>)"));
    ASSERT_EQ(ch.items.size(), 1u);
    EXPECT_EQ(ch.items[0].title, R"(<div xmlns="http://www.w3.org/1999/xhtml">A <b>bold</b> move</div>)");
}

TEST(ParseFeed, OneUnreadableAtomEntryDateFailsTheWholeDocument) {
    std::string err = parse_error("<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>t</title>"
                                  "<entry><updated>2026-01-01T00:00:00Z</updated></entry>"
                                  "<entry><updated>insert updated date here</updated></entry></feed>");
    // Entries are counted from 1 in the message, and the bad date text is quoted. The first
    // entry's valid date does not save the document.
    EXPECT_EQ(err,
              "not a valid feed (as RSS: expected root element `rss` or `rdf:RDF`, found `feed`; "
              "as Atom: entry 2: `updated` is not a date: insert updated date here)");
}

TEST(ParseFeed, FeedRootsOutsideTheAtom10NamespaceAreRefused) {
    // An Atom 0.3 namespace and no namespace at all are refused with different messages.
    EXPECT_NE(parse_error(R"(<feed version="0.3" xmlns="http://purl.org/atom/ns#"><title>t</title></feed>)")
                  .find("as Atom: root element `feed` is Atom 0.3"),
              std::string::npos);
    EXPECT_NE(parse_error("<feed><title>t</title></feed>").find("as Atom: root element `feed` is not in the Atom"),
              std::string::npos);
}

// ---------------------------------------------------------------- failures and repair

TEST(ParseFeed, HtmlPageFailsWithEachReadersRootComplaint) {
    LogCapture logs;
    // Well-formed but not a feed; no repair is attempted, so nothing is logged.
    std::string err = parse_error(R"(<!DOCTYPE html>
<html xmlns="http://www.w3.org/1999/xhtml"><head><title>Home</title></head><body><p>Hi</p></body></html>)");
    EXPECT_EQ(err,
              "not a valid feed (as RSS: expected root element `rss` or `rdf:RDF`, found `html`; "
              "as Atom: expected root element `feed`, found `html`)");
    EXPECT_TRUE(logs.events().empty());
}

TEST(ParseFeed, BareAmpersandInATitleIsRepairedWithOneWarning) {
    LogCapture logs;
    // The title and the link each hold one bare ampersand: two repairs but a single warning. Named
    // and numeric references are left alone and decoded.
    Channel ch = parse_ok(R"(<?xml version="1.0"?>
<rss version="2.0"><channel><title>Answers</title>
  <item><title>Q&A</title><link>https://example.org/?a=1&b=2</link></item>
  <item><title>Caf&eacute; &copy; 2026 &#8217; &#x27;</title></item>
</channel></rss>)");
    ASSERT_EQ(ch.items.size(), 2u);
    EXPECT_EQ(ch.items[0].title, "Q&A");
    EXPECT_EQ(ch.items[0].link, "https://example.org/?a=1&b=2");
    EXPECT_EQ(ch.items[1].title, "Caf\u00e9 \u00a9 2026 \u2019 '");  // references left alone
    EXPECT_EQ(logs.count(kRepairWarning), 1u);
    ASSERT_EQ(logs.events().size(), 1u);
    // The warning is plain text at Warn level with no structured fields.
    EXPECT_EQ(logs.events()[0].level, LogLevel::Warn);
    EXPECT_TRUE(logs.events()[0].fields.empty());
}

TEST(ParseFeed, RepairedAtomDocumentIsAcceptedToo) {
    LogCapture logs;
    // Repair runs before either reader, so Atom documents benefit too.
    Channel ch = parse_ok(atom_entry("<title>Tom & Jerry</title>"));
    ASSERT_EQ(ch.items.size(), 1u);
    EXPECT_EQ(ch.items[0].title, "Tom & Jerry");
    EXPECT_EQ(logs.count(kRepairWarning), 1u);
}

TEST(ParseFeed, FailureAfterRepairReportsTheFirstErrorsAndLogsNothing) {
    struct Case {
        const char* name;
        std::string body;
        std::string want;
    };
    // With no bare ampersand ("&bogus;" is a reference), there is no retry. If the retry also
    // fails, the errors from the first attempt are reported. A document declaring a non-UTF-8
    // encoding is never repaired. Logs stay empty because the warning is logged only after a
    // successful repair.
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
        LogCapture logs;
        EXPECT_EQ(parse_error(c.body), c.want) << c.name;
        EXPECT_TRUE(logs.events().empty()) << c.name;
    }
}

TEST(ParseFeed, WellFormedButWrongDocumentNamesBothRoots) {
    // Well-formed XML with another root gets the root complaint from both readers.
    EXPECT_EQ(parse_error("<opml version=\"1.0\"><body/></opml>"),
              "not a valid feed (as RSS: expected root element `rss` or `rdf:RDF`, found `opml`; "
              "as Atom: expected root element `feed`, found `opml`)");
}

TEST(RepairAmpersands, EscapesOnlyAmpersandsThatStartNoReference) {
    struct Case {
        const char* name;
        const char* input;
        const char* want;
        size_t repairs;
    };
    // An ampersand is left alone only when it starts "&#...;" or a name of at most nine ASCII name
    // characters ended by ';'. "&abcdefghi;" (nine) is kept, and "&abcdefghij;" (ten) is escaped.
    // A name not closed by ';' is escaped, as is an ampersand followed by another ampersand. CDATA
    // is not recognised.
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
        // The second value is the number of ampersands escaped.
        auto [out, n] = repair_ampersands(c.input);
        EXPECT_EQ(out, c.want) << c.name;
        EXPECT_EQ(n, c.repairs) << c.name;
    }
}

// ---------------------------------------------------------------- encodings

TEST(ParseFeed, DocumentsInEveryEncodingGiveUtf8Text) {
    // Builds a minimal RSS document from a declaration, possibly empty, and a raw title.
    auto rss = [](std::string_view decl, std::string_view title) {
        return std::string(decl) + "<rss version=\"2.0\"><channel><title>" + std::string(title) +
               "</title></channel></rss>";
    };
    // Widens each byte to a 16-bit unit with a zero high byte. This is valid UTF-16 for ASCII and
    // Latin-1 input, whose code points equal their byte values. An optional byte order mark is
    // added.
    auto utf16 = [](std::string_view ascii_or_latin1, bool big_endian, bool bom) {
        std::string out;
        if (bom) out += big_endian ? "\xFE\xFF" : "\xFF\xFE";
        for (unsigned char c : ascii_or_latin1) {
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
    // Each case pairs raw bytes in the declared or detected encoding with the UTF-8 title
    // expected. The UTF-16 cases without BOM or declaration rely on detection from the leading
    // bytes. Whitespace before the declaration is tolerated.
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
    for (const auto& c : cases) {
        auto r = parse_feed(c.body);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().chain();
        EXPECT_EQ(r->title, c.want) << c.name;
    }
}

TEST(ParseFeed, InvalidBytesForTheEncodingFailTheDocument) {
    // No declaration means UTF-8, which these bytes are not.
    std::string err = parse_error("<rss><channel><title>\xff\xfe\xfd</title></channel></rss>");
    EXPECT_NE(err.find("Input is not proper UTF-8"), std::string::npos) << err;
    // The error text must itself be valid UTF-8, so it cannot echo the raw input bytes.
    EXPECT_TRUE(is_valid_utf8(err));
}

TEST(ParseFeed, UndeclaredHtmlEntitiesReadAsTheirCharacters) {
    // Undeclared HTML entity names are decoded in element text and in attribute values alike.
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

TEST(ParseFeed, EntitiesTheDocumentDeclaresAreExpanded) {
    // A declared entity overrides the built-in HTML name of the same spelling, as "nbsp" shows.
    Channel ch = parse_ok(R"(<?xml version="1.0"?>
<!DOCTYPE rss [ <!ENTITY co "Example &amp; Co"> <!ENTITY nbsp "[own nbsp]"> ]>
<rss version="2.0"><channel><title>&co; news&nbsp;here</title></channel></rss>)");
    EXPECT_EQ(ch.title, "Example & Co news[own nbsp]here");
}

// ---------------------------------------------------------------- hostile documents

TEST(ParseFeed, ExternalEntitiesNamingLocalFilesAreNeverRead) {
    testing::TempDir dir;
    const std::string secret_path = dir.file("secret.txt");
    testing::write_file(secret_path, "TOP-SECRET-42");
    // A general entity, a parameter entity, an external DTD and an Atom document. Each names the
    // temporary file by path or file URL.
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
        // Failing is acceptable, as long as neither the error chain nor any parsed text contains
        // the file's marker.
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

TEST(ParseFeed, NestedEntityExpansionBombFailsQuickly) {
    // lol0 is 30 characters and each of the 12 further levels holds ten references to the one
    // below. lol12 would expand to 30 × 10^12 characters.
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
    // r->title is evaluated only when the assertion fails, which is exactly when r holds a value.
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
    for (int k = 0; k < 200; ++k) doc += "<item><title>&big;</title></item>";
    doc += "</channel></rss>";
    // Only the RSS side reaches the text, so only it reports the budget; the Atom side stops at
    // the root element.
    EXPECT_EQ(parse_error(doc),
              "not a valid feed (as RSS: entity references expand to too much text; "
              "as Atom: expected root element `feed`, found `rss`)");

    // The same entity used a few times is fine.
    std::string few = "<!DOCTYPE rss [<!ENTITY big \"" + std::string(50000, 'x') +
                      "\">]><rss version=\"2.0\"><channel><title>t</title><item><title>&big;</title></item>"
                      "</channel></rss>";
    Channel ch = parse_ok(few);
    ASSERT_EQ(ch.items.size(), 1u);
    // One expansion of 50,000 characters stays within the budget and is returned in full.
    EXPECT_EQ(ch.items[0].title->size(), 50000u);
}

}  // namespace
}  // namespace tarnwick
