// The facts the feed cycle notes for the status record: counts a pass
// leaves behind that the end-to-end pass does not reach (filtered, burst
// held, 304), and nothing noted without an active report.
#include "cycles/pass_report.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "common/sys.h"
#include "cycles/feed_cycle.h"
#include "support/cycle_fixture.h"
#include "support/http_test_server.h"

namespace tarnwick {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;
using testing::rss;

class PassReportTest : public testing::CycleFixture {
protected:
    PassReportTest()
        : feeds([this](const TestRequest& r) {
              std::lock_guard lock(mu_);
              if (r.header("If-None-Match") == "\"v1\"") return TestResponse{.status = 304};
              auto it = documents_.find(r.path);
              if (it == documents_.end()) return TestResponse{.status = 404};
              return TestResponse{.headers = {{"ETag", "\"v1\""}}, .body = it->second};
          }) {}

    Feed feed(const std::string& path, const std::string& label) {
        Feed f;
        f.url = feeds.url(path);
        f.label = label;
        state.seeded.insert(f.url);
        std::lock_guard lock(mu_);
        if (!documents_.contains(path)) documents_[path] = rss(1, 3);
        return f;
    }
    void serve(const std::string& path, std::string doc) {
        std::lock_guard lock(mu_);
        documents_[path] = std::move(doc);
    }

    std::mutex mu_;
    std::map<std::string, std::string> documents_;
    HttpTestServer feeds;
};

TEST_F(PassReportTest, CountsWhatEachFeedLeftBehind) {
    Feed filtered = feed("/filtered.xml", "Filtered");
    filtered.exclude_titles = {"Entry 2"};
    Feed burst = feed("/burst.xml", "Burst");
    serve("/burst.xml", rss(1, 20));
    Feed nohook = feed("/nohook.xml", "No hook");
    nohook.webhook = "";
    Feed missing = feed("/missing.xml", "Missing");
    {
        std::lock_guard lock(mu_);
        documents_.erase("/missing.xml");
    }
    const std::vector<Feed> list{filtered, burst, nohook, missing};

    PassReport report;
    {
        ActivePassReport active(report);
        run_feed_cycle(list, state, settings, client, persist());
    }
    const FeedFacts& f = report.feeds.at(&list[0]);
    EXPECT_EQ((std::tuple{f.entries, f.fresh, f.filtered, f.posted, f.pending, f.failed}),
              (std::tuple{size_t{3}, size_t{3}, size_t{1}, size_t{2}, size_t{0}, false}));
    EXPECT_EQ(f.http_status, 200);
    EXPECT_TRUE(f.last_post.has_value());
    const FeedFacts& b = report.feeds.at(&list[1]);
    EXPECT_EQ((std::tuple{b.entries, b.held, b.posted}), (std::tuple{size_t{20}, size_t{20}, size_t{0}}));
    const FeedFacts& n = report.feeds.at(&list[2]);
    EXPECT_EQ(n.pending, 3u);
    const FeedFacts& m = report.feeds.at(&list[3]);
    EXPECT_TRUE(m.failed);
    EXPECT_EQ(m.http_status, 404);
    EXPECT_NE(m.cause.find("404"), std::string::npos) << m.cause;
    // Both delivered posts went to the one room of the sink.
    ASSERT_EQ(report.rooms.size(), 1u);
    EXPECT_EQ(report.rooms.begin()->second.delivered, 2u);

    // The second pass is answered 304: noted as such, with no bytes.
    ConditionalRequests conditional;
    const std::vector<Feed> one{filtered};
    run_feed_cycle(one, state, settings, client, persist(), &conditional);
    PassReport again;
    {
        ActivePassReport active(again);
        run_feed_cycle(one, state, settings, client, persist(), &conditional);
    }
    const FeedFacts& quiet = again.feeds.at(&one[0]);
    EXPECT_TRUE(quiet.not_modified);
    EXPECT_EQ(quiet.http_status, 304);
    EXPECT_EQ((std::tuple{quiet.bytes, quiet.entries, quiet.posted}), (std::tuple{uint64_t{0}, size_t{0}, size_t{0}}));
}

TEST_F(PassReportTest, AFeedWaitingForItsServersTimeIsNotedAsSkippedNotAttempted) {
    const std::vector<Feed> list{feed("/limited.xml", "Limited"), feed("/fresh.xml", "Fresh")};
    ConditionalRequests conditional;
    const NotBefore until{now_unix() + 600, WaitReason::RetryAfter};
    conditional.set_not_before(list[0], until);
    PassReport report;
    {
        ActivePassReport active(report);
        run_feed_cycle(list, state, settings, client, persist(), &conditional);
    }
    const FeedFacts& skipped = report.feeds.at(&list[0]);
    EXPECT_EQ(skipped.skipped, until);
    EXPECT_FALSE(skipped.attempted);
    EXPECT_FALSE(skipped.failed);
    EXPECT_EQ(feeds.hits("/limited.xml"), 0u);
    const FeedFacts& polled = report.feeds.at(&list[1]);
    EXPECT_FALSE(polled.skipped.has_value());
    EXPECT_TRUE(polled.attempted);
}

TEST_F(PassReportTest, NothingIsNotedWithoutAnActiveReport) {
    Feed f = feed("/a.xml", "A");
    PassReport report;
    { ActivePassReport active(report); }
    run_feed_cycle({f}, state, settings, client, persist());
    EXPECT_TRUE(report.feeds.empty());
    EXPECT_EQ(pass_facts(f), nullptr);
    EXPECT_EQ(posts().size(), 3u);
}

TEST(WebhookRoom, NamesTheSpaceOrTheHostNeverTheCredentials) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://chat.googleapis.com/v1/spaces/AAAA1234/messages?key=KEY&token=TOKEN", "spaces/AAAA1234"},
        {"https://chat.googleapis.com/v1/spaces/AAAA/messages", "spaces/AAAA"},
        {"https://user:PASS@hooks.example.org:8443/x/y?token=TOKEN", "hooks.example.org:8443"},
        {"https://hooks.example.org?spaces/KEY", "hooks.example.org"},
        {"https://hooks.example.org/spaces/", "hooks.example.org"},
        {"", ""},
    };
    for (const auto& [url, room] : cases) EXPECT_EQ(webhook_room(url), room) << url;
}

}  // namespace
}  // namespace tarnwick
