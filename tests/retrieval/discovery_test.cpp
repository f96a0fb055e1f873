/*
 * Tests feed discovery against a local HTTP server. find_feed_links is checked alone on HTML
 * fragments: it returns, in page order, the hrefs of link tags with an RSS or Atom type, joined to
 * a base. discover_feed is driven against Site, which answers from a fixed path map and records
 * each request. This lets each test assert both the URL returned and the exact sequence of probes.
 * The site page is fetched first and kCommonPaths are tried last under the site URL. Candidates
 * that fail, are not feeds or have no entries are passed over.
 */
#include "retrieval/discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/http_test_server.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using tarnwick::testing::HttpTestServer;
using tarnwick::testing::TestRequest;
using tarnwick::testing::TestResponse;

TEST(FindFeedLinks, ReadsFeedLinkTagsInPageOrder) {
    struct Case {
        std::string name;
        std::string page;
        std::vector<std::string> want;
    };
    // Joining keeps the whole base path. A root-relative "/index.rss" becomes base + "/index.rss",
    // not a path at the host's root.
    const std::string base = "https://example.org/blog";
    // In the unquoted case, the first tag's href starts with '/' and no second '/' comes before
    // its '>', so that tag is dropped. In the second tag the value between the slashes is "blog",
    // giving base + "/blog". Entity references in hrefs are not decoded, as the absolute case
    // shows.
    const std::vector<Case> cases = {
        {"rss with a root-relative href joins the whole base",
         R"(<link rel="alternate" type="application/rss+xml" href="/index.rss">)", {base + "/index.rss"}},
        {"atom with single quotes", "<link rel='alternate' type='application/atom+xml' href='atom.xml'>",
         {base + "/atom.xml"}},
        {"absolute hrefs are kept", R"(<link type="application/rss+xml" href="http://feeds.example/x?a=1&amp;b">)",
         {"http://feeds.example/x?a=1&amp;b"}},
        {"upper case tag and type, href case kept", R"(<LINK TYPE="APPLICATION/RSS+XML" HREF="/Feed.XML">)",
         {base + "/Feed.XML"}},
        {"text/html is ignored even as alternate", R"(<link rel="alternate" type="text/html" href="/page">)", {}},
        {"rel is not examined", R"(<link rel="stylesheet" type="application/rss+xml" href="/s">)", {base + "/s"}},
        {"no href", R"(<link type="application/rss+xml">)", {}},
        {"unquoted href takes its first character as delimiter",
         "<link type=application/rss+xml href=/feed.xml><link type=application/rss+xml href=/blog/feed.xml>",
         {base + "/blog"}},
        {"an unterminated quote drops only that tag",
         R"(<link type="application/rss+xml" href="/a><link type="application/rss+xml" href="/b">)",
         {base + "/b"}},
        {"several, in page order",
         R"(<link type="application/atom+xml" href="/one"><p><link type="application/rss+xml" href="/two">)",
         {base + "/one", base + "/two"}},
        {"a tag without > ends the scan", R"(<link type="application/rss+xml" href="/a")", {}},
        {"a non-ASCII delimiter is one character", "<link type=application/rss+xml href=\u00abf\u00ab>",
         {base + "/f"}},
    };
    // The case name is streamed so a failure shows which row broke.
    for (const auto& c : cases) EXPECT_EQ(find_feed_links(c.page, base), c.want) << c.name;
}

const std::string kFeed =
    "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title><link>http://x/</link>"
    "<description>d</description><item><title>Entry</title><guid>g1</guid></item></channel></rss>";
// A valid feed with no items; discovery treats it as not a feed worth returning.
const std::string kEmptyFeed =
    "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title><link>http://x/</link>"
    "<description>d</description></channel></rss>";

// Probed in this order after everything else, each appended to the site URL without its trailing
// slash. For a site at "/site/", "/feed" is requested as "/site/feed".
const std::vector<std::string> kCommonPaths = {
    "/feed",     "/feed/",          "/rss",          "/rss.xml",          "/feed.xml",  "/index.xml",  "/atom.xml",
    "/blog/feed", "/blog/feed/",    "/blog/rss.xml", "/blog/index.xml",   "/changelog/rss.xml", "/news/feed/",
    "/?feed=rss2",
};

TestResponse feed(const std::string& body) { return TestResponse{.status = 200, .headers = {{"Content-Type", "application/rss+xml"}}, .body = body}; }
TestResponse html(int status, const std::string& body) {
    return TestResponse{.status = status, .headers = {{"Content-Type", "text/html"}}, .body = body};
}

// A server whose answers are looked up by request target; 404 otherwise.
class Site {
public:
    // answers_ is declared before server_, so the map exists before the server can call the
    // handler. It is also destroyed after the server stops.
    explicit Site(std::map<std::string, TestResponse> answers)
        : answers_(std::move(answers)), server_([this](const TestRequest& r) {
              auto it = answers_.find(r.target);
              // Lookup is by exact request target, query string included, so "/?feed=rss2" is its
              // own key.
              return it == answers_.end() ? html(404, "<p>not here</p>") : it->second;
          }) {}
    std::string url(const std::string& path) const { return server_.url(path); }
    // Targets come back in arrival order, which the tests compare against the expected probe
    // sequence.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.target);
        return out;
    }
    size_t hits(const std::string& path) const { return server_.hits(path); }

private:
    std::map<std::string, TestResponse> answers_;
    HttpTestServer server_;
};

class DiscoverFeed : public ::testing::Test {
protected:
    void SetUp() override { client_ = make_client(std::chrono::seconds(30)); }
    // Static so a test can build a client with its own timeout. EXPECT_OK records the failure, and
    // nullopt lets the caller's ASSERT_TRUE end the test.
    static std::optional<HttpClient> make_client(std::chrono::milliseconds timeout) {
        auto client = HttpClient::create(HttpClientOptions{timeout});
        EXPECT_OK(client);
        if (!client) return std::nullopt;
        return std::move(*client);
    }
    std::optional<HttpClient> client_;
};

TEST_F(DiscoverFeed, AnAdvertisedFeedIsFoundBeforeAnyCommonPath) {
    // The site page answers 404, but its links are read all the same.
    Site site({{"/blog/", html(404, R"(<head><link rel="alternate" type="application/rss+xml" href="/index.rss">)")},
               {"/blog/index.rss", feed(kFeed)},
               {"/blog/feed", feed(kFeed)}});
    ASSERT_TRUE(client_);
    tarnwick::testing::LogCapture logs;
    // The page URL "/blog/" and href "/index.rss" join to "/blog/index.rss", as in
    // find_feed_links. "/blog/feed" is never requested because the advertised feed is accepted
    // first.
    auto got = discover_feed(*client_, Watch{"Blog", site.url("/blog/"), std::nullopt, {}});
    EXPECT_EQ(got, site.url("/blog/index.rss"));
    EXPECT_EQ(site.targets(), (std::vector<std::string>{"/blog/", "/blog/index.rss"}));
    // A successful discovery logs nothing.
    EXPECT_TRUE(logs.events().empty());
}

TEST_F(DiscoverFeed, CandidatesWithoutEntriesArePassedOverInListOrder) {
    // The 500 answer carries a real feed body, so this shows the status alone rejects it. "/feed"
    // would also succeed but is never reached.
    Site site({{"/", html(200, "<p>no links</p>")},
               {"/html", html(200, "<html><body>a page</body></html>")},
               {"/empty", feed(kEmptyFeed)},
               {"/error-feed", TestResponse{.status = 500, .body = kFeed}},
               {"/good", feed(kFeed)},
               {"/feed", feed(kFeed)}});
    ASSERT_TRUE(client_);
    tarnwick::testing::LogCapture logs;
    Watch watch{"Site", site.url("/"), std::nullopt,
                {site.url("/html"), site.url("/empty"), site.url("/error-feed"), site.url("/good")}};
    EXPECT_EQ(discover_feed(*client_, watch), site.url("/good"));
    // Candidates are probed in list order and the first feed with entries ends the search.
    EXPECT_EQ(site.targets(), (std::vector<std::string>{"/", "/html", "/empty", "/error-feed", "/good"}));
    // Passing over candidates produces no log events.
    EXPECT_TRUE(logs.events().empty());
}

TEST_F(DiscoverFeed, TheAnswerIsTheCandidateAsListedNotWhereItRedirected) {
    // The client follows the 301 to the feed, but the listed URL is what discover_feed returns.
    Site site({{"/old", TestResponse{.status = 301, .headers = {{"Location", "/new"}}}}, {"/new", feed(kFeed)}});
    ASSERT_TRUE(client_);
    EXPECT_EQ(discover_feed(*client_, Watch{"Site", site.url("/"), std::nullopt, {site.url("/old")}}),
              site.url("/old"));
}

TEST_F(DiscoverFeed, ANotFoundCandidateIsPassedOverWithoutReadingItsBody) {
    // The 404 body would never finish arriving: a probe that waited for it
    // would hang this test (the client's timeout is an hour here).
    TestResponse stalled{.status = 404, .body = kFeed, .stall = std::chrono::hours(1), .stall_after_bytes = 0};
    // The empty site page advertises no links, so only the two candidates are probed.
    Site site({{"/", html(200, "")}, {"/gone", stalled}, {"/good", feed(kFeed)}});
    auto client = make_client(std::chrono::hours(1));
    ASSERT_TRUE(client);
    EXPECT_EQ(discover_feed(*client, Watch{"Site", site.url("/"), std::nullopt, {site.url("/gone"), site.url("/good")}}),
              site.url("/good"));
}

TEST_F(DiscoverFeed, ASitePageThatFailsStillLeavesCandidatesAndCommonPaths) {
    // The page's head arrives but its body never does: the read times out.
    TestResponse broken{.status = 200,
                        .headers = {{"Content-Type", "text/html"}},
                        .body = R"(<link type="application/rss+xml" href="/advertised">)",
                        .stall = std::chrono::hours(1),
                        .stall_after_bytes = 10};
    // "/advertised" appears only in the body part that never arrives.
    Site site({{"/site/", broken}, {"/advertised", feed(kFeed)}});
    // 500 ms bounds the stalled page read so the test finishes quickly.
    auto client = make_client(std::chrono::milliseconds(500));
    ASSERT_TRUE(client);
    auto got = discover_feed(*client, Watch{"Site", site.url("/site/"), std::nullopt, {site.url("/configured")}});
    EXPECT_EQ(got, std::nullopt);
    std::vector<std::string> want = {"/site/", "/configured"};
    for (const auto& path : kCommonPaths) want.push_back("/site" + path);
    // After the page times out, the configured candidate (404) is probed and then all 14 common
    // paths.
    EXPECT_EQ(site.targets(), want);
    // Zero hits shows the partly received body was not scanned for links.
    EXPECT_EQ(site.hits("/advertised"), 0u);
}

TEST_F(DiscoverFeed, AUrlListedTwiceIsProbedTwiceWhileItIsDown) {
    Site site({{"/feed", TestResponse{.status = 503}}});
    ASSERT_TRUE(client_);
    // The configured "/feed" and the common path "/feed" under site "/" are the same target, and
    // neither is skipped.
    EXPECT_EQ(discover_feed(*client_, Watch{"Site", site.url("/"), std::nullopt, {site.url("/feed")}}),
              std::nullopt);
    EXPECT_EQ(site.hits("/feed"), 2u);
    // 16 requests = the site page + the configured candidate + 14 common paths.
    EXPECT_EQ(site.targets().size(), 16u);
}

TEST_F(DiscoverFeed, AnUnreachableSiteGivesNothing) {
    std::string closed;
    {
        // The server is destroyed at the end of this block, so its URL points at a port nobody
        // answers.
        HttpTestServer gone([](const TestRequest&) { return TestResponse{}; });
        closed = gone.url("/");
    }
    // Neither the invalid nor the relative candidate can be fetched; together with the dead site
    // they must yield nullopt rather than an error.
    Watch watch{"Nowhere", closed, std::nullopt, {"not a url", "/relative/feed"}};
    ASSERT_TRUE(client_);
    EXPECT_EQ(discover_feed(*client_, watch), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
