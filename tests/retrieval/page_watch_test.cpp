/*
 * Tests for scan_page and fetch_page_watch. Most tests build PageWatch settings with the headings
 * or links helpers, pass an HTML string to scan_page through run_cases, and compare the resulting
 * (title, link) pairs. The FetchPageWatch fixture serves a fixed page from a local HttpTestServer
 * and checks three things: the scanned result, the empty-result warning in the log, and that fetch
 * errors are passed up unchanged. SetUp must create the HTTP client before any fixture test
 * dereferences it.
 */
#include "retrieval/page_watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_test_server.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using Entry = std::pair<std::string, std::string>;  // title, link

std::vector<Entry> entries(const Channel& channel) {
    std::vector<Entry> out;
    for (const auto& item : channel.items) out.emplace_back(item.title.value_or("<none>"), item.link.value_or("<none>"));
    return out;
}

// Builds headings-mode settings. Only the heading list is set and every other field keeps its
// default.
PageWatch headings(std::vector<std::string> list) {
    PageWatch w;
    w.headings = std::move(list);
    return w;
}

// Builds links-mode settings. The prefix and the exclude list are stored as given, with no
// trimming.
PageWatch links(std::string prefix, std::vector<std::string> exclude = {}) {
    PageWatch w;
    w.link_prefix = std::move(prefix);
    w.link_exclude = std::move(exclude);
    return w;
}

// One table row. name is streamed into the failure message so a failing row can be identified.
struct Case {
    std::string name;
    std::string url;
    std::string page;
    PageWatch settings;
    std::vector<Entry> want;
};

// Uses EXPECT_EQ rather than ASSERT_EQ, so every row runs even after an earlier row fails.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(entries(scan_page(c.url, c.page, c.settings)), c.want) << c.name;
}

// Serves both as the scanned page's URL and as the link expected for every heading entry.
const std::string kPage = "https://example.org/index.html";

TEST(ScanPage, HeadingsModeSelectsTheConfiguredLevelsInPageOrder) {
    const std::string page =
        "<h1>Top</h1><h3>Third</h3><h2 class=x>Second</h2><h4>Fourth</h4>"
        "<div style=\"BACKGROUND-COLOR: red\">Banner</div>";
    // Results follow page order, not list order: listing h4 first still yields Top first. A
    // repeated "h2" adds no duplicates, the class attribute on h2 does not stop it matching, and
    // the coloured div is never an entry.
    run_cases({
        {"trimmed and lowered names", kPage, page, headings({" H2 ", "h3"}),
         {{"Third", kPage}, {"Second", kPage}}},
        {"only h2 of h2 and h3", kPage, "<h2>News</h2><h3>Old</h3>", headings({"h2"}), {{"News", kPage}}},
        {"every level, coloured blocks never", kPage, page, headings({"h4", "h1", "h2", "h3", "h2"}),
         {{"Top", kPage}, {"Third", kPage}, {"Second", kPage}, {"Fourth", kPage}}},
        {"h5 is no level", kPage, page, headings({"h5"}), {}},
        {"h0 is no level", kPage, page, headings({"h0"}), {}},
        {"an empty list selects nothing", kPage, page, headings({}), {}},
        {"unicode spaces are trimmed", kPage, page, headings({"\u00a0h1\u3000"}), {{"Top", kPage}}},
        {"the link is the page URL as configured", "HTTP://Example.org/a/", "<h2>A</h2>", headings({"h2"}),
         {{"A", "HTTP://Example.org/a/"}}},
    });
}

TEST(ScanPage, TheFirstOfTwoTextsThatDifferOnlyInAsciiCaseWins) {
    // The second "release 1.0" is dropped as an ASCII-case duplicate. "Ä" and "ä" both stay
    // because only ASCII letters are folded.
    run_cases({
        {"headings", kPage, "<h2>Release 1.0</h2><h2>release 1.0</h2><h2>Other</h2>", headings({"h2"}),
         {{"Release 1.0", kPage}, {"Other", kPage}}},
        {"links keep the first link", kPage, "<a href=/one>Same Text</a><a href=/two>SAME TEXT</a>", links(""),
         {{"Same Text", "https://example.org/one"}}},
        {"non-ASCII letters are not folded", kPage, "<h2>Ä</h2><h2>ä</h2>", headings({"h2"}),
         {{"Ä", kPage}, {"ä", kPage}}},
    });
}

TEST(ScanPage, LinkPrefixAndExcludeAreSubstringTestsOnTheHref) {
    const std::string page =
        "<ul><li><a href=\"/blog/a\">A</a></li>"
        "<li><a href=\"https://other.example/blog/b\">B</a></li>"
        "<li><a href=\"/news/c\">C</a></li>"
        "<li><a href=\"/blog/d?share=x\">D</a></li></ul>";
    // B matches because "/blog/" occurs inside its absolute href. An empty exclude entry matches
    // every href because the empty string is a substring of any string.
    run_cases({
        {"prefix anywhere in the href", kPage, page, links("/blog/"),
         {{"A", "https://example.org/blog/a"},
          {"B", "https://other.example/blog/b"},
          {"D", "https://example.org/blog/d?share=x"}}},
        {"exclude wins over prefix", kPage, page, links("/blog/", {"nothing", "?share="}),
         {{"A", "https://example.org/blog/a"}, {"B", "https://other.example/blog/b"}}},
        {"empty prefix keeps every link", kPage, page, links(""),
         {{"A", "https://example.org/blog/a"},
          {"B", "https://other.example/blog/b"},
          {"C", "https://example.org/news/c"},
          {"D", "https://example.org/blog/d?share=x"}}},
        {"an empty exclude entry drops everything", kPage, page, links("", {""}), {}},
        {"tests are case-sensitive", kPage, page, links("/BLOG/"), {}},
    });
}

TEST(ScanPage, RelativeHrefsJoinThePageOrigin) {
    auto one = [](std::string url, std::string href) {
        // Each case starts with an empty want; the expected link is filled in below, matched by
        // index.
        return Case{url + " + " + href, url, "<a href=\"" + href + "\">T</a>", links(""), {}};
    };
    std::vector<Case> cases = {
        one("https://example.org/news/list.html", "./item.html"),
        one("https://example.org/news/list.html", "item.html"),
        one("https://example.org/news/list.html", "././item.html"),
        one("https://example.org/news/list.html", "/item.html"),
        one("https://example.org", "x"),
        one("https://example.org/", "/x"),
        one("example.org//", "x"),
        one("https://example.org/a/b", "../x"),
        one("https://example.org/a/b", "HTTPS://other/x"),
        one("https://example.org/a/b", "http://other/x"),
        one("https://example.org/a/b", "mailto:me@example.org"),
    };
    std::vector<std::string> want = {
        "https://example.org/item.html", "https://example.org/item.html", "https://example.org/item.html",
        "https://example.org/item.html", "https://example.org/x",         "https://example.org/x",
        "example.org/x",                 "https://example.org/../x",      "https://example.org/HTTPS://other/x",
        "http://other/x",                "https://example.org/mailto:me@example.org",
    };
    // Every case has the anchor text T, so only the link differs between rows.
    for (size_t i = 0; i < cases.size(); ++i) cases[i].want = {{"T", want[i]}};
    run_cases(cases);
}

TEST(ScanPage, HrefValuesAreCutAsWritten) {
    // An unterminated quote runs to the tag's closing ">", which is why "/u>" keeps the ">". A
    // space after "href=" makes the quoted text an unquoted word, quotes included. "<a" followed
    // by a newline, and "<abbr", are both rejected because the anchor test needs "<a" then a
    // space.
    run_cases({
        {"unquoted directly before >", kPage, "<a href=/x/y>T</a>", links(""), {{"T", "https://example.org/x/y"}}},
        {"unquoted then attributes", kPage, "<a href=/x/y class=z>T</a>", links(""),
         {{"T", "https://example.org/x/y"}}},
        {"single quotes", kPage, "<a class=\"q\" href='/s'>T</a>", links(""), {{"T", "https://example.org/s"}}},
        {"unterminated quote keeps the rest of the tag", kPage, "<a href=\"/u>T</a>", links(""),
         {{"T", "https://example.org/u>"}}},
        {"upper-case tag, href case kept", kPage, "<A HREF=\"/Mixed/Case\">T</A>", links(""),
         {{"T", "https://example.org/Mixed/Case"}}},
        {"empty href is no link", kPage, "<a href=\"\">T</a>", links(""), {}},
        {"space after href= makes the quotes part of the word", kPage, "<a href= \"/q\">T</a>", links(""),
         {{"T", "https://example.org/\"/q\""}}},
        {"no href", kPage, "<a name=top>T</a>", links(""), {}},
        {"<a without a space is not an anchor", kPage, "<a\nhref=/x>T</a><abbr href=/y>U</abbr>", links(""), {}},
    });
}

TEST(ScanPage, AnchorsWithoutTextOrClosingTagAreSkipped) {
    // The image-only anchor has no text, so it is skipped. An anchor whose tag never closes with
    // ">" is dropped while the earlier complete one is kept. A <br> inside the text becomes a
    // space after entity decoding.
    run_cases({
        {"image only", kPage, "<a href=/img><img src=x.png></a><a href=/t>Text</a>", links(""),
         {{"Text", "https://example.org/t"}}},
        {"no </a> anywhere", kPage, "<a href=/open>Open", links(""), {}},
        {"tag without >", kPage, "<a href=/t>T</a><a href=/broken", links(""), {{"T", "https://example.org/t"}}},
        {"text entities decoded, tags are spaces", kPage, "<a href=/e>Fish&amp;Chips<br>Today</a>", links(""),
         {{"Fish&Chips Today", "https://example.org/e"}}},
        // The scan restarts just past each opening tag, so an unclosed
        // anchor's text runs on to the next "</a>", and the inner one is
        // found as well.
        {"nested anchors", kPage, "<a href=/out>Out <a href=/in>In</a>", links(""),
         {{"Out In", "https://example.org/out"}, {"In", "https://example.org/in"}}},
    });
}

TEST(ScanPage, ChannelAndItemsCarryOnlyTheDescribedFields) {
    // Each item's guid is its title and its link is the page URL. The channel is compared whole,
    // so any extra field set on it or the item fails the test.
    Channel got = scan_page(kPage, "<h2>Title</h2>", headings({"h2"}));
    Item want;
    want.title = "Title";
    want.guid = "Title";
    want.link = kPage;
    EXPECT_EQ(got, (Channel{kPage, kPage, {want}}));
}

// Many unclosed anchors before one "</a>" would give every link the rest of
// the page as its text, growing with the square of the page. Past an
// allowance of the page plus 1 MiB, a link's text stops at the next anchor.
TEST(ScanPage, UnclosedAnchorsStopSharingTextOnceTheOverlapOutgrowsThePage) {
    const size_t count = 3000;
    // Each anchor adds roughly 620 bytes, so 3000 of them make a page of about 1.86 MB. Uncapped
    // text would total about count/2 times the page, roughly 2.8 GB.
    const std::string filler(600, 'x');
    std::string page;
    for (size_t i = 0; i < count; ++i) page += "<a href=/p" + std::to_string(i) + ">w" + std::to_string(i) + filler + " ";
    page += "</a>";
    Channel got = scan_page(kPage, page, links(""));
    ASSERT_EQ(got.items.size(), count);
    // The first link (under the allowance) reads to the "</a>" as written.
    EXPECT_TRUE(got.items[0].title->starts_with("w0" + filler + " w1"));
    EXPECT_TRUE(got.items[0].title->ends_with("w" + std::to_string(count - 1) + filler));
    // Near the end the allowance is exhausted, so this link stops at the next anchor and its
    // trailing space is trimmed.
    EXPECT_EQ(*got.items[count - 2].title, "w" + std::to_string(count - 2) + filler);
    // The last link reaches the real "</a>" and resolves against the origin as usual.
    EXPECT_EQ(*got.items[count - 1].link, "https://example.org/p" + std::to_string(count - 1));
    size_t total = 0;
    for (const auto& item : got.items) total += item.title->size();
    // Three times the page size sits well below the uncapped total, so a quadratic pile-up fails
    // this check.
    EXPECT_LT(total, 3 * page.size());
}

class FetchPageWatch : public ::testing::Test {
protected:
    // client_ stays empty until HttpClient::create succeeds. ASSERT_OK in SetUp stops the test
    // before any dereference of *client_.
    void SetUp() override {
        auto client = HttpClient::create();
        ASSERT_OK(client);
        client_.emplace(std::move(*client));
    }
    std::optional<HttpClient> client_;
    // Only /page has a body; every other path gets a 404 with the same HTML content type.
    tarnwick::testing::HttpTestServer server_{[](const tarnwick::testing::TestRequest& r) {
        tarnwick::testing::TestResponse resp;
        resp.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        if (r.path == "/page")
            resp.body = "<h2>One</h2><a href=\"/a\">Link</a>";
        else
            resp.status = 404;
        return resp;
    }};
};

TEST_F(FetchPageWatch, ScansTheFetchedPageWithoutWarning) {
    tarnwick::testing::LogCapture logs;
    // In headings mode the entry's link is the fetched URL exactly as passed in.
    auto got = fetch_page_watch(*client_, server_.url("/page"), headings({"h2"}));
    ASSERT_OK(got);
    EXPECT_EQ(entries(*got), (std::vector<Entry>{{"One", server_.url("/page")}}));
    EXPECT_EQ(logs.count("page watch found no entries, check the headings setting"), 0u);

    // The href "/a" contains the prefix "/a" and joins the test server's origin.
    got = fetch_page_watch(*client_, server_.url("/page"), links("/a"));
    ASSERT_OK(got);
    EXPECT_EQ(entries(*got), (std::vector<Entry>{{"Link", server_.url("/a")}}));
}

TEST_F(FetchPageWatch, AnEmptyScanIsReturnedWithAWarningInBothModes) {
    // Both settings match nothing on the served page: it has no h4 and no href containing
    // "/nothing". The warning text names the headings setting, yet it is expected in links mode as
    // well.
    for (const PageWatch& settings : {headings({"h4"}), links("/nothing")}) {
        tarnwick::testing::LogCapture logs;
        auto got = fetch_page_watch(*client_, server_.url("/page"), settings);
        ASSERT_OK(got);
        EXPECT_TRUE(got->items.empty());
        // An empty scan still returns a channel whose title is the page URL, not an error.
        EXPECT_EQ(got->title, server_.url("/page"));
        auto warned = logs.with_message("page watch found no entries, check the headings setting");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, LogLevel::Warn);
        ASSERT_NE(warned[0].field("url"), nullptr);
        EXPECT_EQ(*warned[0].field("url"), server_.url("/page"));
    }
}

TEST_F(FetchPageWatch, FetchErrorsArePassedUpUnchanged) {
    tarnwick::testing::LogCapture logs;
    // The 404 becomes an error carrying this exact message, and no warning is logged because no
    // scan takes place.
    auto got = fetch_page_watch(*client_, server_.url("/missing"), headings({"h2"}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "page " + server_.url("/missing") + " returned an error status");
    EXPECT_EQ(logs.count("page watch found no entries, check the headings setting"), 0u);
}

}  // namespace
}  // namespace tarnwick
