/*
 * Drives run_health_check against two local HTTP servers. server answers each path from the docs
 * map, or with status 500 when the path is missing, and sink accepts every post so the JSON report
 * can be compared. Each test writes a feeds file, and sometimes a state file, into the temporary
 * directory, then checks the exit status, what reached sink and what was logged. The clock is
 * pinned to kNow for the fixture's lifetime, so age and pause checks give fixed results. docs is
 * only touched under mu, both in serve and in the request handler.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "common/sys.h"
#include "readers/dates.h"
#include "shell/run_modes.h"
#include "support/http_test_server.h"
#include "support/test_client.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::HttpTestServer;
using testing::LogCapture;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

// The fixed instant that set_now_for_tests installs, so feed ages are measured from a known time.
// kDay is the number of seconds in a day.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;

// Builds a one-item RSS document whose pubDate is the given time formatted by format_rfc2822.
std::string rss_dated(int64_t when) {
    return R"(<rss version="2.0"><channel><title>T</title><link>x</link><item><title>a</title><pubDate>)" +
           format_rfc2822({when, 0}) + "</pubDate></item></channel></rss>";
}

class HealthCheckTest : public ::testing::Test {
protected:
    // mu and docs are declared before server, so they exist when its handler is built. Members are
    // destroyed in reverse order, so they also outlive it.
    HealthCheckTest()
        : server([this](const TestRequest& r) {
              std::lock_guard lock(mu);
              TestResponse resp;
              auto it = docs.find(r.path);
              // Paths never passed to serve answer 500, which the report shows as an error status.
              if (it == docs.end()) {
                  resp.status = 500;
                  resp.body = "broken";
              } else {
                  resp.body = it->second;
              }
              return resp;
          }),
          sink([](const TestRequest&) { return TestResponse{}; }),
          client(testing::make_test_client()) {
        settings.feeds_file = dir.file("feeds.json");
        settings.state_file = dir.file("state.json");
        settings.default_webhook = sink.url("/hook");
        set_now_for_tests(kNow);
    }
    // Clears the pinned clock so later tests see the real time.
    ~HealthCheckTest() override { set_now_for_tests(std::nullopt); }

    void serve(const std::string& path, std::string body) {
        std::lock_guard lock(mu);
        docs[path] = std::move(body);
    }
    void feeds(const std::string& json_feeds) {
        testing::write_file(settings.feeds_file, R"({"feeds": [)" + json_feeds + "]}");
    }
    // The label is pasted in without JSON escaping, so labels here must not contain quotes or
    // backslashes.
    std::string feed(const std::string& path, const std::string& label) {
        return R"({"url": ")" + server.url(path) + R"(", "label": ")" + label + R"("})";
    }
    // Returns only the most recent post; an empty string means nothing reached sink.
    std::string posted() {
        auto reqs = sink.requests();
        return reqs.empty() ? "" : reqs.back().body;
    }

    TempDir dir;
    std::mutex mu;
    std::map<std::string, std::string> docs;
    HttpTestServer server;
    HttpTestServer sink;
    HttpClient client;
    Settings settings;
    std::vector<Feed> start_feeds;
    LogCapture logs;
};

TEST_F(HealthCheckTest, AgeLimitIsFortyFiveWholeDays) {
    // kNow minus 46 days plus 1 second is 45 days and 86399 seconds old, still 45 whole days and
    // therefore fine, while exactly 46 days is reported. The undated item, whose pubDate does not
    // parse, raises no problem.
    serve("/45.xml", rss_dated(kNow - 45 * kDay - kDay + 1));
    serve("/46.xml", rss_dated(kNow - 46 * kDay));
    serve("/undated.xml", R"(<rss version="2.0"><channel><title>T</title><link>x</link><item><title>a</title><pubDate>soon</pubDate></item></channel></rss>)");
    feeds(feed("/45.xml", "Fresh") + "," + feed("/46.xml", "Stale") + "," + feed("/undated.xml", "Undated"));
    EXPECT_EQ(run_health_check(settings, start_feeds, client), 0);
    EXPECT_EQ(posted(), R"({"text":"*Feed health check*: 1 of 3 feeds need attention.\n- Stale: nothing published for 46 days"})");
}

TEST_F(HealthCheckTest, FailStreakOfFiveIsReportedWithoutFetchingAndPausesAddALine) {
    feeds(feed("/four.xml", "Four") + "," + feed("/five.xml", "Five"));
    testing::write_file(settings.state_file, R"({"feeds": {
        ")" + server.url("/four.xml") + R"(": {"seen": [], "fail_streak": 4},
        ")" + server.url("/five.xml") + R"(": {"seen": [], "fail_streak": 5, "paused_until": )" +
                                                 std::to_string(kNow + 60) + R"(}}})");
    // The feed with a streak of 5 is reported from the state alone and never fetched. The one with
    // 4 is fetched, gets a 500, and is listed once. Five's pause, still 60 seconds ahead of kNow,
    // adds the burst-guard line before its streak line.
    EXPECT_EQ(run_health_check(settings, start_feeds, client), 0);
    EXPECT_EQ(server.hits("/five.xml"), 0u);
    EXPECT_EQ(server.hits("/four.xml"), 1u);
    EXPECT_EQ(posted(),
              R"({"text":"*Feed health check*: 2 of 2 feeds need attention.\n- Four: feed )" + server.url("/four.xml") +
                  R"( returned an error status\n- Five: held by the burst guard\n- Five: 5 failed polls in a row"})");
}

// Every feed parses to zero items, so each is a problem. With 15 feeds, f0 to f14 are listed; with
// 17, the first 15 are listed plus one line counting the 2 left over.
TEST_F(HealthCheckTest, ReportListsFifteenProblemsAndCountsTheRest) {
    struct Case {
        int feeds;
        const char* tail;
    } cases[] = {{15, "- f14: feed parsed to zero items\"}"}, {17, "- and 2 more\"}"}};
    serve("/empty.xml", R"(<rss version="2.0"><channel><title>T</title><link>x</link></channel></rss>)");
    for (const auto& c : cases) {
        std::string list;
        for (int i = 0; i < c.feeds; ++i)
            list += std::string(i ? "," : "") + R"({"url": ")" + server.url("/empty.xml") + R"(", "label": "f)" +
                    std::to_string(i) + R"("})";
        feeds(list);
        EXPECT_EQ(run_health_check(settings, start_feeds, client), 0);
        std::string body = posted();
        EXPECT_TRUE(body.ends_with(R"(\n)" + std::string(c.tail))) << body;
        size_t lines = 0;
        // Counts the escaped newline-dash sequences in the JSON text, one per listed line.
        for (size_t p = body.find(R"(\n- )"); p != std::string::npos; p = body.find(R"(\n- )", p + 1)) ++lines;
        EXPECT_EQ(lines, c.feeds > 15 ? 16u : 15u) << c.feeds;
    }
}

TEST_F(HealthCheckTest, HealthyFeedsAreLoggedAndNothingIsPosted) {
    serve("/ok.xml", rss_dated(kNow));
    // The disabled entry still counts in the logged total of 2 but raises no problem.
    feeds(feed("/ok.xml", "Ok") + R"(, {"url": "http://127.0.0.1:1/off", "enabled": false})");
    EXPECT_EQ(run_health_check(settings, start_feeds, client), 0);
    auto healthy = logs.with_message("health check: all feeds healthy");
    ASSERT_EQ(healthy.size(), 1u);
    EXPECT_EQ(*healthy[0].field("feeds"), "2");
    EXPECT_TRUE(sink.requests().empty());
}

// The feeds file, not start_feeds, decides which feeds are checked. With the default webhook
// cleared and no webhook on the first startup feed, the report is only logged. Once that feed has
// a webhook, the report is posted there.
TEST_F(HealthCheckTest, ReportGoesToTheFirstStartupFeedsWebhookOnlyWhenThereIsNoDefault) {
    feeds(feed("/down.xml", "Down"));
    settings.default_webhook.clear();
    Feed first;
    first.url = server.url("/down.xml");
    start_feeds = {first};
    EXPECT_EQ(run_health_check(settings, start_feeds, client), 0);
    EXPECT_TRUE(sink.requests().empty());
    EXPECT_EQ(logs.count("health check (not posted):\n*Feed health check*: 1 of 1 feeds need attention.\n- Down: feed " +
                         server.url("/down.xml") + " returned an error status"),
              1u);

    start_feeds[0].webhook = sink.url("/first");
    EXPECT_EQ(run_health_check(settings, start_feeds, client), 0);
    ASSERT_EQ(sink.requests().size(), 1u);
    EXPECT_EQ(sink.requests()[0].path, "/first");
}

TEST_F(HealthCheckTest, UnreadableFilesEndWithStatusOne) {
    // With no feeds file the list is empty and counts as healthy. An empty state file, and then a
    // broken feeds file alongside it, each end with status 1.
    EXPECT_EQ(run_health_check(settings, start_feeds, client), 0);  // no feeds file: empty list, healthy
    feeds("");
    testing::write_file(settings.state_file, "");
    EXPECT_EQ(run_health_check(settings, start_feeds, client), 1);
    testing::write_file(settings.feeds_file, "{");
    EXPECT_EQ(run_health_check(settings, start_feeds, client), 1);
}

}  // namespace
}  // namespace tarnwick
