/*
 * Tests the OPML reader and writer. read_opml must turn every outline carrying an xmlUrl, at any
 * depth and in document order, into an OpmlFeed with decoded text. It must also refuse non-OPML
 * input, malformed XML and documents declaring external entities, with a readable error chain.
 * write_opml output is checked for its header and escaped title, then read back with read_opml, so
 * the two functions are tested as a round trip. The pairs helper flattens results so a whole list
 * is compared in one assertion.
 */
#include "readers/opml.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tarnwick {
namespace {

// Keeps only url and title, in input order, so one equality check covers both the order and the
// content of the result.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<OpmlFeed>& feeds) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const OpmlFeed& f : feeds) out.emplace_back(f.url, f.title);
    return out;
}

TEST(ReadOpml, FindsEveryFeedOutlineAtAnyDepthOnceInDocumentOrder) {
    // The expected list encodes the reader's rules. The address is trimmed of surrounding spaces.
    // A title attribute beats text, but a blank title falls back to text. Outlines without xmlUrl
    // are skipped at any depth, and the repeated first address is dropped with its first title
    // kept. An outline with neither title nor text gets an empty title.
    auto found = read_opml(R"(<?xml version="1.0"?>
<opml version="1.0"><head><title>Subscriptions</title></head><body>
  <outline text="Tech">
    <outline type="rss" text="Text only" xmlUrl=" https://a.example/feed.xml "/>
    <outline text="Inner folder"><outline title="Title wins" text="not this" xmlUrl="https://b.example/rss"/></outline>
  </outline>
  <outline text="A &amp; B &lt;news&gt;" title="  " xmlUrl="https://c.example/atom?x=1&amp;y=2"/>
  <outline text="again" xmlUrl="https://a.example/feed.xml"/>
  <outline text="no address"/>
  <outline xmlUrl="https://d.example/"/>
</body></opml>)");
    // ASSERT stops the test here so *found below is never dereferenced on a failed result.
    ASSERT_OK(found);
    EXPECT_EQ(pairs(*found), (std::vector<std::pair<std::string, std::string>>{
                                 {"https://a.example/feed.xml", "Text only"},
                                 {"https://b.example/rss", "Title wins"},
                                 {"https://c.example/atom?x=1&y=2", "A & B <news>"},
                                 {"https://d.example/", ""},
                             }));
}

TEST(ReadOpml, RefusesWhatIsNotOpmlAndNeverLoadsExternalEntities) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    // Each case names an input and a fragment that must appear somewhere in the full error chain,
    // so surrounding context text does not matter.
    const Case cases[] = {
        {"an RSS feed", "<rss><channel/></rss>", "not an OPML document (the root element is rss)"},
        {"not XML", "{\"feeds\": []}", "XML error at line 1"},
        {"empty", "", "Document is empty"},
        {"an external entity", R"(<!DOCTYPE opml [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<opml><body><outline text="&x;" xmlUrl="https://a.example/"/></body></opml>)",
         "external entity"},
    };
    for (const Case& c : cases) {
        auto r = read_opml(c.text);
        // r.error() is read only after this assertion has confirmed the read failed.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.name << ": " << r.error().chain();
    }
}

TEST(WriteOpml, WritesOpml2ThatReadsBackTheSame) {
    // The second feed checks that an empty title is written as the address. The third checks that
    // a newline survives the round trip but the control byte does not, since XML 1.0 cannot carry
    // it.
    const std::vector<OpmlFeed> feeds = {
        {"https://a.example/feed?x=1&y=\"2\"", "Q&A <weekly>"},
        {"https://b.example/rss", ""},  // no title: the address stands in
        {"https://c.example/", "line\nbreak\x01"},
    };
    const std::string text = write_opml(feeds, "tarnwick & co");
    // The output must open with a UTF-8 XML declaration and an OPML 2.0 root, in exactly this
    // form.
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">")) << text;
    // The document title's ampersand must be escaped in the written text.
    EXPECT_NE(text.find("<title>tarnwick &amp; co</title>"), std::string::npos);
    auto back = read_opml(text);
    ASSERT_OK(back);
    EXPECT_EQ(pairs(*back), (std::vector<std::pair<std::string, std::string>>{
                                {"https://a.example/feed?x=1&y=\"2\"", "Q&A <weekly>"},
                                {"https://b.example/rss", "https://b.example/rss"},
                                {"https://c.example/", "line\nbreak"},
                            }));
}

}  // namespace
}  // namespace tarnwick
