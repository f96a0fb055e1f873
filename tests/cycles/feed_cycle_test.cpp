#include "cycles/feed_cycle.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "cycles/explain.h"
#include "support/cycle_fixture.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;
using testing::rss;

class FeedCycleTest : public testing::CycleFixture {
protected:
    FeedCycleTest()
        : feeds([this](const TestRequest& r) {
              std::lock_guard lock(doc_mu);
              TestResponse resp;
              resp.body = documents.contains(r.path) ? documents[r.path] : "";
              resp.status = documents.contains(r.path) ? 200 : 404;
              // Validators as a server that honours them sends them.
              std::string etag = "\"" + std::to_string(std::hash<std::string>()(resp.body)) + "\"";
              if (r.header("If-None-Match") == etag) return TestResponse{.status = 304};
              resp.headers = {{"Content-Type", "application/rss+xml"}, {"ETag", etag}};
              return resp;
          }) {}

    // A feed past its first sight, or a new one.
    Feed feed(const std::string& path, const std::string& label, bool seeded = true) {
        Feed f;
        f.url = feeds.url(path);
        f.label = label;
        if (seeded) state.seeded.insert(f.url);
        return f;
    }
    void serve(const std::string& path, std::string doc) {
        std::lock_guard lock(doc_mu);
        documents[path] = std::move(doc);
    }
    Result<FeedPass> process(const Feed& f) { return process_feed(f, state, settings, client, persist()); }
    void cycle(const std::vector<Feed>& list) { run_feed_cycle(list, state, settings, client, persist()); }

    std::mutex doc_mu;
    std::map<std::string, std::string> documents;
    HttpTestServer feeds;
};

TEST_F(FeedCycleTest, DisabledFeedIsNeverFetchedNorNamedInTheLog) {
    Feed off = feed("/a.xml", "Off");
    off.enabled = false;
    serve("/a.xml", rss(1, 3));
    cycle({off});
    EXPECT_EQ(feeds.hits("/a.xml"), 0u);
    for (const auto& e : logs.events()) EXPECT_EQ(e.field("feed"), nullptr) << e.message;
    EXPECT_FALSE(state.feeds.contains(off.url));
}

TEST_F(FeedCycleTest, EmptyFeedWebhookOverridesTheDefaultAndSkipsPosting) {
    Feed f = feed("/a.xml", "A");
    f.webhook = "";
    serve("/a.xml", rss(1, 2));
    auto pass = process(f);
    ASSERT_OK(pass);
    EXPECT_FALSE(pass->nothing_pending);
    EXPECT_EQ(logs.count("no webhook for this feed (no override, no default); skipping"), 1u);
    EXPECT_EQ(posts().size(), 0u);
    EXPECT_TRUE(state.feeds.at(f.url).seen.empty());
}

TEST_F(FeedCycleTest, DryRunLogsEntriesEvenWithoutAnyWebhook) {
    Feed f = feed("/a.xml", "A");
    settings.default_webhook.clear();
    settings.dry_run = true;
    serve("/a.xml", rss(1, 2));
    ASSERT_OK(process(f));
    auto lines = logs.events();
    std::vector<std::string> would;
    for (const auto& e : lines)
        if (e.message.starts_with("DRY_RUN, would post:\n")) would.push_back(e.message);
    ASSERT_EQ(would.size(), 2u);
    EXPECT_EQ(would[0], "DRY_RUN, would post:\n[A] *Entry 1*");
    EXPECT_EQ(posts().size(), 0u);
    EXPECT_FALSE(persist().end_pass(state));
    EXPECT_FALSE(std::filesystem::exists(settings.state_file));
}

TEST_F(FeedCycleTest, QuotaDetailIsTheFirstEightyCharactersWithLineFeedsAsBlanks) {
    Feed f = feed("/a.xml", "A");
    serve("/a.xml", rss(1, 3));
    std::string body;
    for (int i = 0; i < 20; ++i) body += "line " + std::to_string(i) + "\nxxxx";
    answer({TestResponse{.status = 429, .body = body}});
    auto pass = process(f);
    ASSERT_OK(pass);
    EXPECT_FALSE(pass->nothing_pending);
    std::string detail = body.substr(0, 80);
    std::replace(detail.begin(), detail.end(), '\n', ' ');
    EXPECT_EQ(logs.count("Google Chat quota reached (" + detail + "); pausing until next cycle"), 1u);
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_TRUE(state.feeds.at(f.url).seen.empty());
}

TEST_F(FeedCycleTest, AllEntriesFilteredLogsBothLinesAndWritesTheState) {
    Feed f = feed("/a.xml", "A");
    f.exclude_titles = {"entry"};
    serve("/a.xml", rss(1, 3));
    auto pass = process(f);
    ASSERT_OK(pass);
    EXPECT_TRUE(pass->nothing_pending);
    ASSERT_EQ(logs.count("items skipped by feed filters"), 1u);
    EXPECT_EQ(*logs.with_message("items skipped by feed filters")[0].field("filtered"), "3");
    EXPECT_EQ(logs.count("no new items"), 1u);
    EXPECT_EQ(load().feeds.at(f.url).seen.size(), 3u);
}

TEST_F(FeedCycleTest, FailedSaveOfFilteredKeysEndsTheFeedWithTheSaveError) {
    Feed f = feed("/a.xml", "A");
    f.exclude_titles = {"entry 2"};
    testing::write_file(dir.file("file"), "x");
    settings.state_file = dir.file("file") + "/state.json";
    serve("/a.xml", rss(1, 3));
    auto result = process(f);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "writing temp state file " + settings.state_file + ".tmp");
    EXPECT_EQ(posts().size(), 0u);
    EXPECT_EQ(logs.count("items skipped by feed filters"), 0u);
    EXPECT_TRUE(persist().end_pass(state));  // the pass reports its failed save
}

TEST_F(FeedCycleTest, FeedsOfOneDedupGroupShareWhatWasPosted) {
    Feed a = feed("/a.xml", "A");
    Feed b = feed("/b.xml", "B");
    a.dedup_group = b.dedup_group = "news";
    serve("/a.xml", rss(1, 2));
    serve("/b.xml", rss(2, 3));  // "Entry 2" again: a group keys entries by title
    cycle({a, b});
    std::vector<std::string> texts;
    for (const auto& r : posts()) texts.push_back(r.body);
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
    cycle({a, b});
    reset_interrupt_for_tests();
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(feeds.hits("/b.xml"), 0u);
    EXPECT_EQ(load().feeds.at(a.url).seen, KeySet{"/posts/1"});
    EXPECT_EQ(state.feeds.at(a.url).fail_streak, 0u);
}

TEST_F(FeedCycleTest, FirstSightSeedsTheBacklogWithoutPostingAndTheNextPassPostsOnlyNewEntries) {
    Feed f = feed("/a.xml", "A", false);
    serve("/a.xml", rss(1, 30));
    auto pass = process(f);
    ASSERT_OK(pass);
    EXPECT_TRUE(pass->nothing_pending);
    EXPECT_TRUE(posts().empty());
    auto lines = logs.with_message("first sight: seeded backlog without posting");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Info);
    EXPECT_EQ(*lines[0].field("feed"), "A");
    EXPECT_EQ(*lines[0].field("seeded"), "30");
    EXPECT_TRUE(state.seeded.contains(f.url));
    EXPECT_FALSE(std::filesystem::exists(settings.state_file));  // written at the pass's end
    EXPECT_FALSE(persist().end_pass(state));
    EXPECT_EQ(load(), state);

    serve("/a.xml", rss(1, 31));
    ASSERT_OK(process(f));
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(posts()[0].body, R"({"text":"[A] *Entry 31*"})");
}

TEST_F(FeedCycleTest, FirstSightUnderDryRunSeedsInMemoryOnly) {
    settings.dry_run = true;
    Feed f = feed("/a.xml", "A", false);
    serve("/a.xml", rss(1, 30));
    ASSERT_OK(process(f));
    EXPECT_FALSE(state.seeded.contains(f.url));
    EXPECT_EQ(state.feeds.at(f.url).seen.size(), 30u);
    EXPECT_EQ(logs.count("first sight: seeded backlog without posting"), 0u);
    auto lines = logs.with_message("DRY_RUN first sight: would seed backlog (state not written)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].field("seeded"), "30");
    EXPECT_FALSE(persist().end_pass(state));
    EXPECT_FALSE(std::filesystem::exists(settings.state_file));
}

TEST_F(FeedCycleTest, ANewFeedJoiningAGroupCountsTheWholeGroupsKeys) {
    Feed f = feed("/a.xml", "A", false);
    f.dedup_group = "world";
    state.feeds["world"].seen = {"entry 1", "old story"};
    serve("/a.xml", rss(1, 2));
    ASSERT_OK(process(f));
    EXPECT_EQ(state.feeds.at("world").seen, (KeySet{"entry 1", "entry 2", "old story"}));
    EXPECT_EQ(*logs.with_message("first sight: seeded backlog without posting")[0].field("seeded"), "3");
}

TEST_F(FeedCycleTest, ManyNewFeedsAreSeededWithOneWriteAtTheEndOfThePass) {
    constexpr int kFeeds = 1000;
    serve("/shared.xml", rss(1, 5));
    std::vector<Feed> list;
    for (int i = 0; i < kFeeds; ++i) {
        Feed f;
        f.url = feeds.url("/shared.xml") + "?n=" + std::to_string(i);
        list.push_back(f);
    }
    Feed posting = feed("/a.xml", "A");  // an old feed posting after them
    serve("/a.xml", rss(1, 1));
    state.feeds[posting.url].seen = {};
    list.push_back(posting);

    cycle(list);
    EXPECT_EQ(logs.count("first sight: seeded backlog without posting"), size_t{kFeeds});
    // The one delivery saved, taking every seeded feed before it along.
    EXPECT_EQ(persist().writes(), 1u);
    EXPECT_EQ(load().seeded.size(), size_t{kFeeds} + 1);
    EXPECT_FALSE(persist().end_pass(state));
    EXPECT_EQ(persist().writes(), 1u);  // nothing changed since

    // Without any post, the pass's end writes the seeds once.
    state = State{};
    Persist fresh(settings, state);
    list.pop_back();
    for (Feed& f : list) f.url += "&again";
    run_feed_cycle(list, state, settings, client, fresh);
    EXPECT_EQ(fresh.writes(), 0u);
    EXPECT_FALSE(fresh.end_pass(state));
    EXPECT_EQ(fresh.writes(), 1u);
    EXPECT_EQ(load().seeded.size(), size_t{kFeeds});
}

TEST_F(FeedCycleTest, FailureStreaksReachTheFileAtTheEndOfThePass) {
    Feed f = feed("/missing.xml", "M");
    cycle({f});
    EXPECT_EQ(persist().writes(), 0u);
    EXPECT_FALSE(persist().end_pass(state));
    EXPECT_EQ(load().feeds.at(f.url).fail_streak, 1u);
}

TEST_F(FeedCycleTest, BlankGuidsFallBackToTheLinkSoEveryEntryPostsOnce) {
    Feed f = feed("/a.xml", "A");
    serve("/a.xml", R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title><link>http://x/</link>)"
                    R"(<item><title>Three</title><link>http://x/3</link><guid> </guid></item>)"
                    R"(<item><title>Two</title><link>http://x/2</link><guid></guid></item>)"
                    R"(<item><title>One</title><link>http://x/1</link><guid>)"
                    "\t\n"
                    R"(</guid></item></channel></rss>)");
    // A state written before: the one empty key that blank guids shared.
    state.feeds[f.url].seen = {""};
    ASSERT_OK(process(f));
    ASSERT_EQ(posts().size(), 3u);
    EXPECT_EQ(posts()[0].body, R"({"text":"[A] *One*\nhttp://x/1"})");
    EXPECT_EQ(load().feeds.at(f.url).seen, (KeySet{"", "/1", "/2", "/3"}));
    ASSERT_OK(process(f));
    EXPECT_EQ(posts().size(), 3u);
    EXPECT_EQ(logs.count("no new items"), 1u);
}

// A loopback port that answers every connection at once with plain HTTP
// and closes it, whatever the client sent: a TLS handshake fails on it.
class PlainAnswerPort {
public:
    PlainAnswerPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                static const char kAnswer[] = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nplain";
                [[maybe_unused]] ssize_t n = ::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~PlainAnswerPort() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

TEST_F(FeedCycleTest, LogsWhyAFeedFailedInTheCauseField) {
    PlainAnswerPort plain;
    serve("/broken.xml", "<rss><channel><item>");
    const std::string secret = "?token=s3cr3t";
    struct Case {
        const char* name;
        std::string url;
        std::string cause_contains;
    } cases[] = {
        {"DNS failure", "http://no-such-host.invalid/feed.xml" + secret, "resolve"},
        {"connection refused", "http://" + testing::closed_port_address() + "/feed.xml" + secret, "onnect"},
        {"404", feeds.url("/missing.xml") + secret, "404"},
        {"TLS failure", "https://127.0.0.1:" + std::to_string(plain.port()) + "/feed.xml" + secret, "SSL"},
        {"unparsable XML", feeds.url("/broken.xml") + secret, ""},
    };
    for (const Case& c : cases) {
        Feed f;
        f.url = c.url;
        f.label = c.name;
        state.seeded.insert(f.url);
        cycle({f});
        auto failed = logs.with_message("feed poll failed");
        ASSERT_FALSE(failed.empty()) << c.name;
        const LogEvent& line = failed.back();
        ASSERT_EQ(*line.field("feed"), c.name);
        const std::string* cause = line.field("cause");
        ASSERT_NE(cause, nullptr) << c.name;
        EXPECT_NE(*cause, *line.field("error")) << c.name;
        EXPECT_FALSE(cause->empty()) << c.name;
        EXPECT_NE(cause->find(c.cause_contains), std::string::npos) << c.name << ": " << *cause;
        EXPECT_EQ(cause->find("s3cr3t"), std::string::npos) << c.name << ": " << *cause;
    }
}

TEST_F(FeedCycleTest, FailedPostLogsItsCause) {
    Feed f = feed("/a.xml", "A");
    serve("/a.xml", rss(1, 1));
    answer({TestResponse{.status = 500, .body = "boom"}});
    auto pass = process(f);
    ASSERT_OK(pass);
    EXPECT_FALSE(pass->nothing_pending);
    auto failed = logs.with_message("post failed; will retry");
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_NE(failed[0].field("cause"), nullptr);
    EXPECT_NE(failed[0].field("cause")->find("500"), std::string::npos) << *failed[0].field("cause");
    EXPECT_EQ(failed[0].field("cause")->find("secret"), std::string::npos);
}

// One DEBUG line per fetched entry, saying what happened to it.
class VerdictLinesTest : public FeedCycleTest {
protected:
    // The verdict of each key among the lines logged after the first skip.
    std::map<std::string, std::string> verdicts(size_t skip = 0) const {
        std::map<std::string, std::string> out;
        auto lines = logs.with_message("entry verdict");
        for (size_t i = skip; i < lines.size(); ++i) {
            const LogEvent& e = lines[i];
            std::string v = *e.field("verdict");
            if (const std::string* d = e.field("detail")) v += " (" + *d + ")";
            out[*e.field("key")] = v;
        }
        return out;
    }
    testing::DebugLogging debug;
};

TEST_F(VerdictLinesTest, SeenFilteredPostedAndLeftForNextPass) {
    Feed f = feed("/a.xml", "A");
    f.exclude_titles = {"entry 2"};
    f.include_titles = {"entry"};
    serve("/a.xml", rss(1, 6) + "");
    state.feeds[f.url].seen = {"/posts/1"};
    answer({TestResponse{.status = 200, .body = "{}"}, TestResponse{.status = 500, .body = "no"},
            TestResponse{.status = 429, .body = "quota"}});
    ASSERT_OK(process(f));
    EXPECT_EQ(verdicts(), (std::map<std::string, std::string>{
                              {"/posts/1", "already seen"},
                              {"/posts/2", "filtered (exclude_titles matched \"entry 2\")"},
                              {"/posts/3", "posted"},
                              {"/posts/4", "left for next pass (failed post)"},
                              {"/posts/5", "left for next pass (quota)"},
                              {"/posts/6", "left for next pass (quota)"},
                          }));
    for (const LogEvent& e : logs.with_message("entry verdict")) {
        EXPECT_EQ(e.level, LogLevel::Debug);
        EXPECT_EQ(*e.field("feed"), "A");
    }
}

TEST_F(VerdictLinesTest, IncludeListsCategoriesAndAge) {
    Feed f = feed("/a.xml", "A");
    f.include_text = {"storm"};
    f.exclude_categories = {"Sport"};
    f.max_age_days = 2;
    serve("/a.xml", R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title><link>http://x/</link>)"
                    R"(<item><title>Calm</title><guid>g1</guid></item>)"
                    R"(<item><title>Storm game</title><guid>g2</guid><category>sport</category></item>)"
                    R"(<item><title>Old storm</title><guid>g3</guid><pubDate>Mon, 01 Jan 2001 00:00:00 +0000</pubDate></item>)"
                    R"(<item><title>Storm</title><guid>g4</guid></item>)"
                    R"(<item><link>http://x/nokey</link></item>)"
                    R"(</channel></rss>)");
    ASSERT_OK(process(f));
    auto got = verdicts();
    EXPECT_EQ(got["g1"], "filtered (include_text: nothing matched)");
    EXPECT_EQ(got["g2"], "filtered (exclude_categories matched \"Sport\")");
    EXPECT_TRUE(got["g3"].starts_with("too old (")) << got["g3"];
    EXPECT_NE(got["g3"].find(" days old, max_age_days 2)"), std::string::npos) << got["g3"];
    EXPECT_EQ(got["g4"], "posted");
    EXPECT_EQ(got["/nokey"], "filtered (include_text: nothing matched)");  // a link is a key
}

TEST_F(VerdictLinesTest, SeededHeldByBurstAdoptedDryRunAndNoWebhook) {
    struct Case {
        const char* name;
        std::function<void(Feed&)> setup;
        std::string want;  // the verdict of /posts/1
        bool seeded = true;
    } cases[] = {
        {"first sight", [](Feed&) {}, "seeded (first sight: recorded without posting)", false},
        {"burst", [](Feed& f) { f.max_burst = 1; }, "held by burst (2 new entries, limit 1)"},
        {"adoption", [this](Feed& f) { f.max_burst = 1; state.feeds[f.url].burst_strikes = 7; },
         "adopted by burst guard (2 new entries, limit 1)"},
        {"dry run", [this](Feed&) { settings.dry_run = true; }, "would post (DRY_RUN)"},
        {"no webhook", [](Feed& f) { f.webhook = ""; }, "left for next pass (no webhook)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const size_t before = logs.count("entry verdict");
        settings.dry_run = false;
        Feed f = feed("/case" + std::to_string(++n) + ".xml", c.name, c.seeded);
        serve("/case" + std::to_string(n) + ".xml", rss(1, 2));
        c.setup(f);
        ASSERT_OK(process(f));
        EXPECT_EQ(verdicts(before)["/posts/1"], c.want) << c.name;
        EXPECT_EQ(logs.count("entry verdict") - before, 2u) << c.name;
    }
}

// --explain and the cycle share one plan: on the same feed and state, the
// cycle's DEBUG verdict of every entry is explain's, a post standing where
// explain says it would post. (A paused feed is not fetched by the cycle,
// so it has no entry lines to compare.)
TEST_F(VerdictLinesTest, TheCycleDecidesEveryEntryAsExplainSays) {
    struct Case {
        const char* name;
        std::function<void(Feed&)> setup;
        bool seeded = true;
    } cases[] = {
        {"seen, filtered, too old, no key and posts",
         [this](Feed& f) {
             f.exclude_titles = {"entry 3"};
             f.max_age_days = 3;
             state.feeds[f.url].seen = {"/posts/1"};
         }},
        {"include list", [](Feed& f) { f.include_titles = {"entry 2"}; }},
        {"first sight", [](Feed&) {}, false},
        {"burst hold", [](Feed& f) { f.max_burst = 2; }},
        {"burst adoption", [this](Feed& f) { f.max_burst = 2; state.feeds[f.url].burst_strikes = 7; }},
    };
    const std::string doc =
        R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title><link>http://x/</link>)"
        R"(<item><title>Entry 5</title><guid>http://x/posts/5</guid></item>)"
        R"(<item><title>Entry 4</title><guid>http://x/posts/4</guid><pubDate>Mon, 01 Jan 2001 00:00:00 +0000</pubDate></item>)"
        R"(<item><title>Entry 3</title><guid>http://x/posts/3</guid></item>)"
        R"(<item><title>Entry 2</title><guid>http://x/posts/2</guid></item>)"
        R"(<item><title>Entry 1</title><guid>http://x/posts/1</guid></item>)"
        R"(<item><description>nothing to key on</description></item>)"
        R"(</channel></rss>)";
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = "/same" + std::to_string(++n) + ".xml";
        serve(path, doc);
        Feed f = feed(path, c.name, c.seeded);
        c.setup(f);
        Result<std::vector<ExplainedEntry>> explained =
            explain_feed(client, f, state, ExplainOptions{.seed_on_first_run = settings.seed_on_first_run});
        ASSERT_TRUE(explained.has_value()) << c.name;
        std::map<std::string, std::string> want;
        for (const ExplainedEntry& e : *explained)
            want[e.key.value_or("")] =
                e.verdict.verdict == Verdict::WouldPost ? "posted" : describe(e.verdict);

        const size_t before = logs.count("entry verdict");
        ASSERT_OK(process(f));
        EXPECT_EQ(verdicts(before), want) << c.name;
    }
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
        run_feed_cycle({f}, state, settings, client, persist(), &conditional);
        answers.clear();
        c.pass2(f);
        size_t posted_before = posts().size();
        size_t quiet_before = logs.count("no new items");
        run_feed_cycle({f}, state, settings, client, persist(), &conditional);

        auto requests = feeds.requests();
        std::vector<TestRequest> mine;
        for (const auto& r : requests)
            if (r.path == path) mine.push_back(r);
        ASSERT_EQ(mine.size(), 2u) << c.name;
        EXPECT_EQ(mine[0].header("If-None-Match"), "") << c.name;
        EXPECT_EQ(!mine[1].header("If-None-Match").empty(), c.conditional) << c.name;
        if (c.conditional) {
            // The 304: a quiet feed, nothing posted again.
            EXPECT_EQ(posts().size(), posted_before) << c.name;
            EXPECT_EQ(logs.count("no new items"), quiet_before + 1) << c.name;
        }
        EXPECT_EQ(state.feeds.at(f.url).fail_streak, 0u) << c.name;
    }
}

TEST_F(FeedCycleTest, ASinglePassSendsNoValidators) {
    Feed f = feed("/a.xml", "A");
    serve("/a.xml", rss(1, 2));
    run_feed_cycle({f}, state, settings, client, persist());
    run_feed_cycle({f}, state, settings, client, persist());
    for (const auto& r : feeds.requests()) EXPECT_EQ(r.header("If-None-Match"), "");
}

}  // namespace
}  // namespace tarnwick
