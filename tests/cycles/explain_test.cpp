/*
 * Tests the explain functions, which report for each feed entry the verdict a cycle would reach
 * and, for entries that would post, the message text, leaving state unchanged. explain_items works
 * on parsed items, with ExplainOptions giving the clock and the seeding rule. explain_feed fetches
 * the feed once and then explains its entries. Feed-level decisions (first-sight seeding, burst
 * holds and adoption, burst pauses) apply to each new entry, while seen entries keep their own
 * verdict.
 */
#include "cycles/explain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_test_server.h"
#include "support/test_client.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

constexpr int64_t kNow = 1767960000;  // Fri, 9 Jan 2026 12:00:00 +0000

// The link is derived from the guid, and the date is absent unless given.
Item entry(const std::string& guid, const std::string& title, std::optional<std::string> date = std::nullopt) {
    Item item;
    item.guid = guid;
    item.title = title;
    item.link = "https://example.com/" + guid;
    item.pub_date = std::move(date);
    return item;
}

class ExplainTest : public ::testing::Test {
protected:
    ExplainTest() {
        feed.url = "https://example.com/feed";
        feed.label = "Ex";
        state.seeded.insert(feed.url);
    }
    // Renders each entry as its key, or "-" when it has none, plus its described verdict, so the
    // cases compare plain strings.
    std::vector<std::string> verdicts(const std::vector<ExplainedEntry>& entries) const {
        std::vector<std::string> out;
        for (const ExplainedEntry& e : entries) out.push_back(e.key.value_or("-") + " " + describe(e.verdict));
        return out;
    }

    Feed feed;
    State state;
    // seed_on_first_run is on, but the fixture marks the feed seeded, so entries are judged
    // normally unless a case clears seeded.
    ExplainOptions options{.seed_on_first_run = true, .now = kNow};
};

TEST_F(ExplainTest, EachEntryInDocumentOrderWithItsVerdictAndTheTextOfWhatWouldPost) {
    feed.exclude_titles = {"sport"};
    // g3's date lies eight and a half days before kNow, which is reported as 8 days and exceeds
    // max_age_days 7.
    feed.max_age_days = 7;
    state.feeds[feed.url].seen = {"g1"};
    Item nokey;
    // Verdicts come back in document order, one per item, including the item with no key.
    const std::vector<Item> items = {
        entry("g4", "Fresh"),
        entry("g3", "Old", "Thu, 01 Jan 2026 00:00:00 +0000"),
        entry("g2", "Sport news"),
        entry("g1", "Seen before"),
        nokey,
    };
    const State before = state;
    auto got = explain_items(feed, items, state, options);
    EXPECT_EQ(verdicts(got), (std::vector<std::string>{
                                 "g4 would post",
                                 "g3 too old (8 days old, max_age_days 7)",
                                 "g2 filtered (exclude_titles matched \"sport\")",
                                 "g1 already seen",
                                 "- no key",
                             }));
    // The text is "[label] *title*" with the link on a new line; only the entry that would post
    // carries one.
    EXPECT_EQ(got[0].message, "[Ex] *Fresh*\nhttps://example.com/g4");
    for (size_t i = 1; i < got.size(); ++i) EXPECT_FALSE(got[i].message) << i;
    EXPECT_EQ(got[0].item, items[0]);
    // Comparing the whole State with the copy shows that explaining changes nothing.
    EXPECT_EQ(state, before);
}

TEST_F(ExplainTest, FeedLevelDecisionsApplyToEveryNewEntry) {
    const std::vector<Item> items = {entry("g2", "Two"), entry("g1", "One")};
    // Each case changes copies of the fixture's feed, state and options and expects each new entry
    // to share one feed-level verdict.
    struct Case {
        const char* name;
        std::function<void(Feed&, State&, ExplainOptions&)> setup;
        std::vector<std::string> want;
    } cases[] = {
        {"first sight", [](Feed&, State& s, ExplainOptions&) { s.seeded = {}; },
         {"g2 seeded (first sight: recorded without posting)", "g1 seeded (first sight: recorded without posting)"}},
        {"first sight without seeding", [](Feed&, State& s, ExplainOptions& o) {
             s.seeded = {};
             o.seed_on_first_run = false;
         },
         {"g2 would post", "g1 would post"}},
        {"burst", [](Feed& f, State&, ExplainOptions&) { f.max_burst = 1; },
         {"g2 held by burst (2 new entries, limit 1)", "g1 held by burst (2 new entries, limit 1)"}},
        {"eighth burst", [](Feed& f, State& s, ExplainOptions&) {
             f.max_burst = 1;
             // Seven strikes make this burst the eighth, which the guard adopts instead of
             // holding.
             s.feeds[f.url].burst_strikes = 7;
         },
         {"g2 adopted by burst guard (2 new entries, limit 1)", "g1 adopted by burst guard (2 new entries, limit 1)"}},
        {"paused", [](Feed& f, State& s, ExplainOptions&) {
             // With 90 seconds of pause left, the seen g1 still reports already seen, so the pause
             // verdict covers only new entries.
             s.feeds[f.url].paused_until = kNow + 90;
             s.feeds[f.url].seen = {"g1"};
         },
         {"g2 paused (burst pause, 90 s left)", "g1 already seen"}},
    };
    for (const Case& c : cases) {
        Feed f = feed;
        State s = state;
        ExplainOptions o = options;
        c.setup(f, s, o);
        const State before = s;
        EXPECT_EQ(verdicts(explain_items(f, items, s, o)), c.want) << c.name;
        EXPECT_EQ(s, before) << c.name;
    }
}

TEST_F(ExplainTest, ExplainFeedFetchesOnceAndReportsFetchErrors) {
    // Any path other than /feed.xml answers 404.
    HttpTestServer server([](const TestRequest& r) {
        if (r.path != "/feed.xml") return TestResponse{.status = 404};
        return TestResponse{.headers = {{"Content-Type", "application/rss+xml"}},
                            .body = R"(<rss version="2.0"><channel><title>T</title><link>http://x/</link>)"
                                    R"(<item><title>A</title><guid>a</guid></item></channel></rss>)"};
    });
    HttpClient client = testing::make_test_client();
    feed.url = server.url("/feed.xml");
    state.seeded.insert(feed.url);
    auto got = explain_feed(client, feed, state, options);
    ASSERT_OK(got);
    ASSERT_EQ(got->size(), 1u);
    // This entry has no link, so its message is the title line alone.
    EXPECT_EQ((*got)[0].message, "[Ex] *A*");
    // The feed was fetched exactly once.
    EXPECT_EQ(server.hits("/feed.xml"), 1u);

    feed.url = server.url("/gone.xml");
    auto failed = explain_feed(client, feed, state, options);
    ASSERT_FALSE(failed.has_value());
    // A 404 becomes an error naming the feed URL.
    EXPECT_EQ(failed.error().message(), "feed " + feed.url + " returned an error status");
}

}  // namespace
}  // namespace tarnwick
