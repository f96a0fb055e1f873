/*
 * Tests the HTML text helpers against tables of named cases. strip_html and html_to_text cover
 * tags, entities and white space, and truncate_text covers cutting by characters. extract_headings
 * covers heading tags and background-coloured div blocks. Each heading case is checked against
 * both the implementation and the reference oracle, and a randomised test compares the two on
 * generated pages. A last test checks the answers RisingSearch gives and how often it rescans.
 */
#include "text/html_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "oracles/headings.h"
#include "text/rising_search.h"

namespace tarnwick {

// Lets gtest print a Heading as text, start, end and level when a comparison of heading vectors
// fails; the level is cast to int so it prints as a number.
void PrintTo(const Heading& h, std::ostream* os) {
    *os << "{\"" << h.text << "\", " << h.start << ", " << h.end << ", level " << int(h.level) << "}";
}

namespace {

struct TextCase {
    const char* name;
    std::string input;
    std::string want;
};

TEST(StripHtml, DropsTagsDecodesTheFourteenEntitiesAndCollapsesWhiteSpace) {
    // The rows show entity decoding as ordered passes: a later row can decode what an earlier one
    // produced, but not the reverse. So "&amp;lt;" ends as "<", while "&amp;nbsp;" stays "&nbsp;"
    // and "&amp;amp;" gives "&amp;".
    const std::vector<TextCase> cases = {
        {"tags vanish and spaces collapse", "<b>Hello</b>   <i>world</i>", "Hello world"},
        {"nothing stands in for a tag", "a<br>b", "ab"},
        {"decoded brackets stay as text", "x &lt;tag&gt; y", "x <tag> y"},
        {"ampersand", "Fish &amp; chips", "Fish & chips"},
        {"escaped entity decodes fully", "&amp;lt;", "<"},
        {"escaped numeric entity decodes fully", "&amp;#39;", "'"},
        {"escaped nbsp stays, its row ran first", "&amp;nbsp;", "&nbsp;"},
        {"amp runs once per pass", "&amp;amp;", "&amp;"},
        {"all rows", "&quot;&#39;&#8217;&#8216;&hellip;&#x27;&#x2019;&#x201c;&#x201d;&#x2014;",
         "\"'\u2019\u2018\u2026'\u2019\u201C\u201D\u2014"},
        {"entities outside the table stay", "&mdash; &rsquo; &eacute;", "&mdash; &rsquo; &eacute;"},
        {"matching is case-sensitive", "&AMP; &#X2019; &Nbsp;", "&AMP; &#X2019; &Nbsp;"},
        {"nbsp entity is a space that collapses", "a &nbsp; b&nbsp;", "a b"},
        {"stray closing bracket is dropped", "a > b", "a b"},
        {"unclosed tag drops the rest", "a < b", "a"},
        {"an entity split by a tag joins up", "&am<i>p;", "&"},
        {"no-break space and other Unicode spaces collapse", "\u00A0a \u00A0\u2003b\u3000\u2029", "a b"},
        {"line breaks become one space", "one\r\ntwo\t\x0B three\x0C", "one two three"},
        {"only white space gives nothing", " \n<p> </p>\t", ""},
        {"multi-byte text passes through", "<p>Gr\u00FC\u00DFe \U0001F600</p>", "Gr\u00FC\u00DFe \U0001F600"},
        {"invalid bytes become U+FFFD", "a\xFF" "b\xC3", "a\uFFFD" "b\uFFFD"},
        {"halves of a sequence split by a tag do not rejoin", "\xC3<b>\xA9", "\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_html(c.input), c.want) << c.name;
}

TEST(HtmlToText, PutsASpaceForEveryTag) {
    // Unlike strip_html, a tag counts as a space before collapsing: "a<br>b" gives "a b" here but
    // "ab" above.
    const std::vector<TextCase> cases = {
        {"paragraphs are separate words", "<p>One</p><p>Two</p>", "One Two"},
        {"list items are separate words", "<li>One</li><li>Two</li>", "One Two"},
        {"a break separates", "a<br>b", "a b"},
        {"a '<' inside a tag also counts, once collapsed", "x<a<b>y", "x y"},
        {"entities decode after the walk", "x&nbsp;&amp;<b>y</b>", "x & y"},
        {"decoded brackets are not tags", "&lt;b&gt;bold", "<b>bold"},
        {"stray closing bracket", "a > b", "a b"},
        {"invalid bytes become U+FFFD", "<p>\xE2\x80</p>", "\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_text(c.input), c.want) << c.name;
}

struct TruncateCase {
    const char* name;
    std::string text;
    uint64_t max_chars;
    std::string want;
};

TEST(TruncateText, CutsAtSentenceThenWordEndCountingCharacters) {
    const uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Example: "One. Two three" with 12 keeps the head "One. Two thr". Its last full stop and
    // space ends "One.", so the result is "One." and the marker. In "Hi there. x" with 8 the stop
    // falls outside the head "Hi there", so the cut is at the space.
    const std::vector<TruncateCase> cases = {
        {"after the last full stop and space", "One. Two three", 12, "One.\u2026"},
        {"before the last space", "alpha beta gamma", 12, "alpha beta\u2026"},
        {"no space keeps the whole head", "abcdefghij", 4, "abcd\u2026"},
        {"zero leaves only the marker", "abc", 0, "\u2026"},
        {"empty text fits zero", "", 0, ""},
        {"exactly max_chars is unchanged", "hello", 5, "hello"},
        {"a pair ending the head counts", "Hi. there", 4, "Hi.\u2026"},
        {"a full stop just outside the head does not", "Hi there. x", 8, "Hi\u2026"},
        {"white space before the cut is removed", "a \u00A0 b c", 5, "a\u2026"},
        {"a cut that leaves nothing", " abcdef", 3, "\u2026"},
        {"multi-byte characters count once", "\u00E9\u00E9\u00E9\u00E9\u00E9", 3, "\u00E9\u00E9\u00E9\u2026"},
        {"multi-byte text fits by characters, not bytes", "\u00E9\u00E9\u00E9", 3, "\u00E9\u00E9\u00E9"},
        {"four-byte characters", "\U0001F600\U0001F600 \U0001F600", 2, "\U0001F600\U0001F600\u2026"},
        {"CJK text cut at the space", "\u65E5\u672C\u8A9E \u30C6\u30AD\u30B9\u30C8", 5, "\u65E5\u672C\u8A9E\u2026"},
        {"a sequence is never split", "a\u00E9", 1, "a\u2026"},
        {"the largest limit does not overflow", "text", kMax, "text"},
        {"invalid bytes count as one character each", "\xFF\xFE" "abc", 1, "\uFFFD\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_text(c.text, c.max_chars), c.want) << c.name;
}

struct HeadingCase {
    const char* name;
    std::string html;
    std::vector<Heading> want;
};

// Offsets are in bytes and a heading's end lies past its closing tag. "<h3>B</h3>" spans 0 to 10,
// and "News</div>" after kBg ends at b + 10.
const std::string kBg = R"(<div style="background-color:#eee">)";

TEST(ExtractHeadings, FindsHeadingTagsAndColouredBlocksInDocumentOrder) {
    const size_t b = kBg.size();
    // Nested-block rows add up as kBg, "Outer " (6), kBg, "Inner" (5) and "</div>" (6), giving 2b
    // + 17. In the split-entity row the outer text "&am" + "p;lt;" decodes to "<". In the last
    // row, 58 + 3 = 61 characters makes the outer block too long.
    const std::vector<HeadingCase> cases = {
        {"document order, not level order", "<h3>B</h3><h2>A</h2>", {{"B", 0, 10, 3}, {"A", 10, 20, 2}}},
        {"upper-case tags", "x<H2>Title</H2>", {{"Title", 1, 15, 2}}},
        {"attributes on the opening tag", "<h1 class=x>T</h1>", {{"T", 0, 18, 1}}},
        {"empty heading left out", "<h2></h2>", {}},
        {"heading holding only a tag left out", "<h2><img></h2>", {}},
        {"tags inside a heading vanish", "<h2>Part<br>Two</h2>", {{"PartTwo", 0, 20, 2}}},
        {"inner text keeps its case and entities decode", "<h4>Fish &amp; <b>CHIPS</b></h4>",
         {{"Fish & CHIPS", 0, 32, 4}}},
        {"an opening tag inside a heading is dropped like any tag", "<h2>A<h2>B</h2>", {{"AB", 0, 15, 2}}},
        {"the search resumes at the closing tag", "<h2>A</h2><h2>B</h2><h5>C</h5>",
         {{"A", 0, 10, 2}, {"B", 10, 20, 2}}},
        {"h5 and h6 are not headings", "<h5>A</h5><h6>B</h6>", {}},
        {"coloured block", kBg + "News</div>", {{"News", 0, b + 10, 0}}},
        {"background-color in any case", R"(<DIV Style="BACKGROUND-Color: red">Mixed</DIV>)",
         {{"Mixed", 0, 46, 0}}},
        {"a div without background colour", R"(<div style="color:red">X</div>)", {}},
        {"background-color outside the opening tag does not count",
         "<div>background-color</div>", {}},
        {"a block holding a heading tag yields only the heading", kBg + "<h2>In</h2></div>",
         {{"In", b, b + 11, 2}}},
        {"60 characters is a heading", kBg + std::string(60, 'x') + "</div>",
         {{std::string(60, 'x'), 0, b + 66, 0}}},
        {"61 characters is not", kBg + std::string(61, 'x') + "</div>", {}},
        {"60 two-byte characters is a heading", kBg + std::string(60, 'x').replace(0, 1, "\u00E9") + "</div>",
         {{"\u00E9" + std::string(59, 'x'), 0, b + 67, 0}}},
        {"61 two-byte characters is not", kBg + std::string(61, 'x').replace(0, 1, "\u00E9") + "</div>", {}},
        {"an unclosed block is not a heading", kBg + "X", {}},
        {"blocks and tags sorted together", "<h2>A</h2>" + kBg + "B</div><h1>C</h1>",
         {{"A", 0, 10, 2}, {"B", 10, 10 + b + 7, 0}, {"C", 10 + b + 7, 10 + b + 17, 1}}},
        {"nested blocks: the first closing tag closes both", kBg + "Outer " + kBg + "Inner</div> tail</div>",
         {{"Outer Inner", 0, 2 * b + 17, 0}, {"Inner", b + 6, 2 * b + 17, 0}}},
        {"nested blocks: a word running into the inner block", kBg + "ab" + kBg + "cd</div>",
         {{"abcd", 0, 2 * b + 10, 0}, {"cd", b + 2, 2 * b + 10, 0}}},
        {"nested blocks: an entity split by the inner tag", kBg + "&am" + kBg + "p;lt;</div>",
         {{"<", 0, 2 * b + 14, 0}, {"p;lt;", b + 3, 2 * b + 14, 0}}},
        {"nested blocks: the outer one too long", kBg + std::string(58, 'x') + kBg + "yyy</div>",
         {{"yyy", b + 58, 2 * b + 67, 0}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_headings(c.html), c.want) << c.name;
        EXPECT_EQ(reference::extract_headings(c.html), c.want) << c.name << " (reference)";
    }
}

// Pages assembled at random from fragments that meet at the seams the block
// search must get right: tags splitting words and entities, white space of
// every kind, unclosed and nested blocks, invalid bytes.
TEST(ExtractHeadings, AgreesWithTheLiteralSearchOnRandomPages) {
    const std::vector<std::string> pieces = {
        kBg, "<div>", "</div>", "<DIV style='BACKGROUND-COLOR:x'>", "<h2>", "</h2>", "<h3 id=a>", "</h3>",
        "<b>", "</b>", "<", ">", "&", "&amp;", "&nbsp;", "&lt;", "amp;", "nbsp;", "#x2019;", "lt;", "&#39;",
        " ", "\u00A0", "\n", "word", "x", "\u00E9", "\xE2\x80", "\xFF", std::string(30, 'y'), "h1", "<h",
    };
    // A fixed seed makes every run build the same 3000 pages of up to 39 pieces each. ASSERT stops
    // at the first disagreement and prints that page.
    std::mt19937 rng(20240601);
    for (int round = 0; round < 3000; ++round) {
        std::string html;
        size_t n = rng() % 40;
        for (size_t k = 0; k < n; ++k) html += pieces[rng() % pieces.size()];
        ASSERT_EQ(extract_headings(html), reference::extract_headings(html)) << "html: " << html;
    }
}

TEST(ExtractHeadings, HeadingTextsAreValidUtf8EvenFromInvalidInput) {
    const size_t b = kBg.size();
    // The first block ends at b + 1 + 1 + 6 = b + 8. The heading after it covers 4 + 2 + 3 + 1 + 4
    // + 5 = 19 bytes, ending at b + 27. Its invalid bytes on either side of <b> are replaced
    // separately, not rejoined.
    std::string html = kBg + "a\xC3</div><h2>\xE2\x82<b>\xAC</b></h2>";
    const std::vector<Heading> headings = extract_headings(html);
    // Both headings must be found, or the check below would pass on nothing.
    const std::vector<Heading> want = {{"a\uFFFD", 0, b + 8, 0}, {"\uFFFD\uFFFD\uFFFD", b + 8, b + 27, 2}};
    EXPECT_EQ(headings, want);
    for (const Heading& h : headings) EXPECT_TRUE(is_valid_utf8(h.text)) << h.text;
}

TEST(RisingSearch, AnswersEachRisingQueryWithTheFirstHitAtOrAfterIt) {
    // Hits start at 2, 8 and 11. A query of 3 gets 8, and 12 gets npos, because the hit at 11
    // starts before the query.
    const std::string_view hay = "..ab....ab.ab";
    auto search = rising_substring_search(hay, "ab");
    struct Case {
        size_t from, want;
    } cases[] = {{0, 2}, {2, 2}, {3, 8}, {8, 8}, {9, 11}, {12, std::string_view::npos}, {20, std::string_view::npos}};
    for (const auto& c : cases) EXPECT_EQ(search.at_or_after(c.from), c.want) << c.from;

    // The last hit is reused until the query passes it: one scan per hit.
    size_t scans = 0;
    // Queries 0 to 8 over hits at 2 and 8: query 0 scans and finds 2, which answers 1 and 2 as
    // well. Query 3 scans and finds 8, which answers through 8, so there are two scans.
    RisingSearch counted([&](size_t from) {
        ++scans;
        return hay.find("ab", from);
    });
    for (size_t from = 0; from <= 8; ++from) counted.at_or_after(from);
    EXPECT_EQ(scans, 2u);
}

}  // namespace
}  // namespace tarnwick
