#include "cycles/feed_cycle.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/interrupt.h"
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

std::string rss(int first, int last) {
    std::string doc = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title><link>http://x/</link>)";
    for (int n = last; n >= first; --n)
        doc += "<item><title>Entry " + std::to_string(n) + "</title><guid>http://x/posts/" + std::to_string(n) +
               "</guid></item>";
    return doc + "</channel></rss>";
}

class FeedCycleTest : public ::testing::Test {
protected:
    FeedCycleTest()
        : feeds([this](const TestRequest& r) {
              std::lock_guard lock(mu);
              TestResponse resp;
              resp.body = documents.contains(r.path) ? documents[r.path] : "";
              resp.status = documents.contains(r.path) ? 200 : 404;
              // Validators as a server that honours them sends them.
              std::string etag = "\"" + std::to_string(std::hash<std::string>()(resp.body)) + "\"";
              if (r.header("If-None-Match") == etag) return TestResponse{.status = 304};
              resp.headers = {{"Content-Type", "application/rss+xml"}, {"ETag", etag}};
              return resp;
          }),
          sink([this](const TestRequest& r) {
              std::lock_guard lock(mu);
              if (on_post) on_post(r);
              TestResponse resp;
              if (!answers.empty()) {
                  resp = answers.front();
                  answers.erase(answers.begin());
              }
              return resp;
          }),
          client(testing::make_test_client()) {
        settings.state_file = dir.file("state.json");
        settings.post_interval = std::chrono::milliseconds(0);
        settings.default_webhook = sink.url("/hook?key=K");
    }

    Feed feed(const std::string& path, const std::string& label) {
        Feed f;
        f.url = feeds.url(path);
        f.label = label;
        state.seeded.insert(f.url);  // past first sight
        return f;
    }
    void serve(const std::string& path, std::string doc) {
        std::lock_guard lock(mu);
        documents[path] = std::move(doc);
    }
    size_t posts() const { return sink.requests().size(); }

    TempDir dir;
    std::mutex mu;
    std::map<std::string, std::string> documents;
    std::vector<TestResponse> answers;
    std::function<void(const TestRequest&)> on_post;
    HttpTestServer feeds;
    HttpTestServer sink;
    HttpClient client;
    Settings settings;
    State state;
    LogCapture logs;
};

TEST_F(FeedCycleTest, DisabledFeedIsNeverFetchedNorNamedInTheLog) {
    Feed off = feed("/a.xml", "Off");
    off.enabled = false;
    serve("/a.xml", rss(1, 3));
    run_feed_cycle({off}, state, settings, client);
    EXPECT_EQ(feeds.hits("/a.xml"), 0u);
    for (const auto& e : logs.events()) EXPECT_EQ(e.field("feed"), nullptr) << e.message;
    EXPECT_FALSE(state.feeds.contains(off.url));
}

TEST_F(FeedCycleTest, EmptyFeedWebhookOverridesTheDefaultAndSkipsPosting) {
    Feed f = feed("/a.xml", "A");
    f.webhook = "";
    serve("/a.xml", rss(1, 2));
    ASSERT_OK(process_feed(f, state, settings, client));
    EXPECT_EQ(logs.count("no webhook for this feed (no override, no default); skipping"), 1u);
    EXPECT_EQ(posts(), 0u);
    EXPECT_TRUE(state.feeds.at(f.url).seen.empty());
}

TEST_F(FeedCycleTest, DryRunLogsEntriesEvenWithoutAnyWebhook) {
    Feed f = feed("/a.xml", "A");
    settings.default_webhook.clear();
    settings.dry_run = true;
    serve("/a.xml", rss(1, 2));
    ASSERT_OK(process_feed(f, state, settings, client));
    auto lines = logs.events();
    std::vector<std::string> would;
    for (const auto& e : lines)
        if (e.message.starts_with("DRY_RUN, would post:\n")) would.push_back(e.message);
    ASSERT_EQ(would.size(), 2u);
    EXPECT_EQ(would[0], "DRY_RUN, would post:\n[A] *Entry 1*");
    EXPECT_EQ(posts(), 0u);
    EXPECT_FALSE(std::filesystem::exists(settings.state_file));
}

TEST_F(FeedCycleTest, QuotaDetailIsTheFirstEightyCharactersWithLineFeedsAsBlanks) {
    Feed f = feed("/a.xml", "A");
    serve("/a.xml", rss(1, 3));
    std::string body;
    for (int i = 0; i < 20; ++i) body += "line " + std::to_string(i) + "\nxxxx";
    TestResponse limited;
    limited.status = 429;
    limited.body = body;
    answers = {limited};
    ASSERT_OK(process_feed(f, state, settings, client));
    std::string detail = body.substr(0, 80);
    std::replace(detail.begin(), detail.end(), '\n', ' ');
    EXPECT_EQ(logs.count("Google Chat quota reached (" + detail + "); pausing until next cycle"), 1u);
    EXPECT_EQ(posts(), 1u);
    EXPECT_TRUE(state.feeds.at(f.url).seen.empty());
}

TEST_F(FeedCycleTest, AllEntriesFilteredLogsBothLinesAndWritesTheState) {
    Feed f = feed("/a.xml", "A");
    f.exclude_titles = {"entry"};
    serve("/a.xml", rss(1, 3));
    ASSERT_OK(process_feed(f, state, settings, client));
    ASSERT_EQ(logs.count("items skipped by feed filters"), 1u);
    EXPECT_EQ(*logs.with_message("items skipped by feed filters")[0].field("filtered"), "3");
    EXPECT_EQ(logs.count("no new items"), 1u);
    auto saved = load_state(settings.state_file, "");
    ASSERT_OK(saved);
    EXPECT_EQ(saved->feeds.at(f.url).seen.size(), 3u);
}

TEST_F(FeedCycleTest, FailedSaveOfFilteredKeysEndsTheFeedWithTheSaveError) {
    Feed f = feed("/a.xml", "A");
    f.exclude_titles = {"entry 2"};
    testing::write_file(dir.file("file"), "x");
    settings.state_file = dir.file("file") + "/state.json";
    serve("/a.xml", rss(1, 3));
    auto result = process_feed(f, state, settings, client);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "writing temp state file " + settings.state_file + ".tmp");
    EXPECT_EQ(posts(), 0u);
    EXPECT_EQ(logs.count("items skipped by feed filters"), 0u);
}

TEST_F(FeedCycleTest, FeedsOfOneDedupGroupShareWhatWasPosted) {
    Feed a = feed("/a.xml", "A");
    Feed b = feed("/b.xml", "B");
    a.dedup_group = b.dedup_group = "news";
    serve("/a.xml", rss(1, 2));
    serve("/b.xml", rss(2, 3));  // "Entry 2" again: a group keys entries by title
    run_feed_cycle({a, b}, state, settings, client);
    std::vector<std::string> texts;
    for (const auto& r : sink.requests()) texts.push_back(r.body);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[2], R"({"text":"[B] *Entry 3*"})");
    EXPECT_EQ(state.feeds.at("news").seen, (KeySet{"entry 1", "entry 2", "entry 3"}));
    EXPECT_FALSE(state.feeds.contains(a.url));
}

TEST_F(FeedCycleTest, CtrlCDuringThePostPauseEndsThePassWithoutTouchingLaterFeeds) {
    ASSERT_TRUE(install_interrupt_handler());
    reset_interrupt_for_tests();
    Feed a = feed("/a.xml", "A");
    Feed b = feed("/b.xml", "B");
    serve("/a.xml", rss(1, 3));
    serve("/b.xml", rss(1, 3));
    settings.post_interval = std::chrono::seconds(30);
    // One fetch at a time, so that B is not even requested ahead.
    settings.fetch_concurrency = 1;
    on_post = [](const TestRequest&) { std::raise(SIGINT); };
    run_feed_cycle({a, b}, state, settings, client);
    reset_interrupt_for_tests();
    EXPECT_EQ(posts(), 1u);
    EXPECT_EQ(feeds.hits("/b.xml"), 0u);
    EXPECT_FALSE(state.feeds.contains(b.url));
    auto saved = load_state(settings.state_file, "");
    ASSERT_OK(saved);
    EXPECT_EQ(saved->feeds.at(a.url).seen, KeySet{"/posts/1"});
    EXPECT_EQ(state.feeds.at(a.url).fail_streak, 0u);
}

TEST_F(FeedCycleTest, ValidatorsAreSentOnlyWhenThePreviousPassLeftNothingOfTheFeedPending) {
    struct Case {
        std::string name;
        std::function<void(Feed&)> pass1;  // set up the first pass
        std::function<void(Feed&)> pass2;  // change anything before the second
        bool conditional;                  // the second request carries validators
    };
    const Case cases[] = {
        {"every entry posted", [](Feed&) {}, [](Feed&) {}, true},
        {"quota reached", [&](Feed&) { answers = {TestResponse{}, TestResponse{.status = 429}}; }, [](Feed&) {}, false},
        {"a failed post", [&](Feed&) { answers = {TestResponse{.status = 500}}; }, [](Feed&) {}, false},
        {"no webhook", [&](Feed&) { settings.default_webhook = ""; },
         [&](Feed&) { settings.default_webhook = sink.url("/hook?key=K"); }, false},
        {"dry run", [&](Feed&) { settings.dry_run = true; }, [&](Feed&) { settings.dry_run = false; }, false},
        {"the feed's entry edited", [](Feed&) {}, [](Feed& f) { f.label = "renamed"; }, false},
        {"all filtered", [](Feed& f) { f.exclude_titles = {"Entry"}; }, [](Feed&) {}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path = "/c" + std::to_string(n++) + ".xml";
        Feed f = feed(path, "C");
        serve(path, rss(1, 3));
        c.pass1(f);
        ConditionalRequests conditional;
        run_feed_cycle({f}, state, settings, client, &conditional);
        answers.clear();
        c.pass2(f);
        size_t posted_before = posts();
        size_t quiet_before = logs.count("no new items");
        run_feed_cycle({f}, state, settings, client, &conditional);

        auto requests = feeds.requests();
        std::vector<TestRequest> mine;
        for (const auto& r : requests)
            if (r.path == path) mine.push_back(r);
        ASSERT_EQ(mine.size(), 2u) << c.name;
        EXPECT_EQ(mine[0].header("If-None-Match"), "") << c.name;
        EXPECT_EQ(!mine[1].header("If-None-Match").empty(), c.conditional) << c.name;
        if (c.conditional) {
            // The 304: a quiet feed, nothing posted again.
            EXPECT_EQ(posts(), posted_before) << c.name;
            EXPECT_EQ(logs.count("no new items"), quiet_before + 1) << c.name;
        }
        EXPECT_EQ(state.feeds.at(f.url).fail_streak, 0u) << c.name;
    }
}

TEST_F(FeedCycleTest, ASinglePassSendsNoValidators) {
    Feed f = feed("/a.xml", "A");
    serve("/a.xml", rss(1, 2));
    run_feed_cycle({f}, state, settings, client);
    run_feed_cycle({f}, state, settings, client);
    for (const auto& r : feeds.requests()) EXPECT_EQ(r.header("If-None-Match"), "");
}

}  // namespace
}  // namespace tarnwick
