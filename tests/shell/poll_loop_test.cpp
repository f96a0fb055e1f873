#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "shell/run_modes.h"
#include "shell/environment.h"
#include "support/http_test_server.h"
#include "support/test_client.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

TEST(PollLoop, WithoutACtrlCHandlerItWarnsOnceAndKeepsPolling) {
    std::atomic<int> fetches{0};
    HttpTestServer server([&](const TestRequest&) {
        // Ends the loop at its third wait, the only way left without a
        // handler: the test's own stand-in for SIGINT.
        if (++fetches == 3) request_interrupt_for_tests();
        return TestResponse{.headers = {{"Content-Type", "application/rss+xml"}},
                            .body = R"(<rss version="2.0"><channel><title>T</title><link>http://x/</link>)"
                                    R"(<item><title>A</title><guid>a</guid></item></channel></rss>)"};
    });
    testing::TempDir dir;
    Settings settings;
    settings.feeds_file = dir.file("feeds.json");
    settings.state_file = dir.file("state.json");
    settings.poll_interval = std::chrono::seconds(0);
    testing::write_file(settings.feeds_file, R"({"feeds": [{"url": ")" + server.url("/feed.xml") + R"("}]})");
    auto loaded = load_feeds_file(settings.feeds_file);
    ASSERT_OK(loaded);
    HttpClient client = testing::make_test_client();
    State state;
    testing::LogCapture logs;

    reset_interrupt_for_tests();
    fail_interrupt_install_for_tests(true);
    const int status = poll_loop(settings, loaded->file, client, state);
    fail_interrupt_install_for_tests(false);
    reset_interrupt_for_tests();

    EXPECT_EQ(status, 0);
    EXPECT_EQ(fetches.load(), 3);
    auto warnings = logs.with_message("could not install the Ctrl-C handler; polling on, Ctrl-C ends the process at once");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, LogLevel::Warn);
    EXPECT_EQ(logs.count("received Ctrl-C, shutting down"), 1u);
    // The pass's end wrote the seeded backlog.
    auto saved = load_state(settings.state_file, "");
    ASSERT_OK(saved);
    EXPECT_TRUE(saved->seeded.contains(server.url("/feed.xml")));
}

// Counts the times a file is opened, through inotify. Closes are watched
// too: the kernel merges an event into an identical one still unread, so
// only alternating events count every open.
class OpenCounter {
public:
    explicit OpenCounter(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    }
    ~OpenCounter() { ::close(fd_); }
    size_t opens() {
        alignas(struct inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* event = reinterpret_cast<struct inotify_event*>(p);
                if (event->mask & IN_OPEN) ++opens_;
                p += sizeof(struct inotify_event) + event->len;
            }
        }
        return opens_;
    }

private:
    int fd_;
    size_t opens_ = 0;
};

const char* kOneItemFeed = R"(<rss version="2.0"><channel><title>T</title><link>http://x/</link>)"
                           R"(<item><title>A</title><guid>a</guid></item></channel></rss>)";

// The feed list and the watchlist of a pass come from one reading of the
// feeds file; a broken edit keeps both as they were and is reported with
// the position of the fault.
TEST(PollLoop, ReadsTheFeedsFileOncePerPassAndKeepsTheLastGoodOneWhenBroken) {
    std::atomic<int> fetches{0};
    std::atomic<int> stop_at{3};
    HttpTestServer server([&](const TestRequest& r) {
        if (r.path != "/feed.xml") return TestResponse{.status = 404};
        if (++fetches == stop_at) request_interrupt_for_tests();
        return TestResponse{.headers = {{"Content-Type", "application/rss+xml"}}, .body = kOneItemFeed};
    });
    testing::TempDir dir;
    Settings settings;
    settings.feeds_file = dir.file("feeds.json");
    settings.state_file = dir.file("state.json");
    settings.poll_interval = std::chrono::seconds(0);
    const std::string good = R"({"feeds": [{"url": ")" + server.url("/feed.xml") + R"("}],
        "watchlist": [{"label": "Site", "site": ")" + server.url("/site") + R"("}]})";
    HttpClient client = testing::make_test_client();

    struct Case {
        const char* name;
        std::string on_disk;
        int passes;
        size_t warnings;
    } cases[] = {
        {"a good file", good, 3, 0},
        {"a broken edit", "{\n  \"feeds\": [,\n", 2, 2},
    };
    for (const Case& c : cases) {
        testing::write_file(settings.feeds_file, good);
        auto start = load_feeds_file(settings.feeds_file);
        ASSERT_OK(start);
        testing::write_file(settings.feeds_file, c.on_disk);
        fetches = 0;
        stop_at = c.passes;
        State state;
        testing::LogCapture logs;
        OpenCounter counter(settings.feeds_file);
        const size_t site_hits = server.hits("/site");

        reset_interrupt_for_tests();
        EXPECT_EQ(poll_loop(settings, start->file, client, state), 0) << c.name;
        reset_interrupt_for_tests();

        EXPECT_EQ(fetches.load(), c.passes) << c.name;
        EXPECT_EQ(counter.opens(), static_cast<size_t>(c.passes)) << c.name;
        // The watchlist of the last good reading: the site is checked once
        // (then it is not due for a day).
        EXPECT_EQ(server.hits("/site") - site_hits, 1u) << c.name;
        auto warnings = logs.with_message("could not reload feeds file; keeping previous list");
        ASSERT_EQ(warnings.size(), c.warnings) << c.name;
        for (const LogEvent& w : warnings) {
            EXPECT_EQ(*w.field("error"), "parsing " + settings.feeds_file);
            EXPECT_EQ(*w.field("line"), "2");
            EXPECT_EQ(*w.field("column"), "13");
        }
    }
}

TEST(RunOncePass, EndsWithStatusOneWhenASaveOfThePassFailed) {
    HttpTestServer server([](const TestRequest& r) {
        if (r.path != "/feed.xml") return TestResponse{.status = 404};
        return TestResponse{.headers = {{"Content-Type", "application/rss+xml"}},
                            .body = R"(<rss version="2.0"><channel><title>T</title><link>http://x/</link>)"
                                    R"(<item><title>A</title><guid>a</guid></item></channel></rss>)"};
    });
    testing::TempDir dir;
    HttpClient client = testing::make_test_client();
    Feed good;
    good.url = server.url("/feed.xml");
    Feed failing;
    failing.url = server.url("/missing.xml");
    testing::write_file(dir.file("file"), "x");
    struct Case {
        const char* name;
        std::string state_file;
        std::vector<Feed> feeds;
        int want;
    } cases[] = {
        {"a pass that saved", dir.file("state.json"), {good}, 0},
        {"a failing feed is no failed save", dir.file("state2.json"), {failing}, 0},
        {"a seeding that could not be written", dir.file("file") + "/state.json", {good}, 1},
        {"a streak that could not be written", dir.file("file") + "/state.json", {failing}, 1},
    };
    for (const Case& c : cases) {
        Settings settings;
        settings.feeds_file = dir.file("no-feeds.json");
        settings.state_file = c.state_file;
        State state;
        testing::LogCapture logs;
        EXPECT_EQ(run_once_pass(settings, FeedsFile{.feeds = c.feeds}, client, state), c.want) << c.name;
        EXPECT_EQ(logs.count("could not save state"), c.want == 1 ? 1u : 0u) << c.name;
    }
    // The streak of the failing feed reached the file: cron runs add up.
    auto saved = load_state(dir.file("state2.json"), "");
    ASSERT_OK(saved);
    EXPECT_EQ(saved->feeds.at(failing.url).fail_streak, 1u);
}

}  // namespace
}  // namespace tarnwick
