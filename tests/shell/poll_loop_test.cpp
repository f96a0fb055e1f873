#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "shell/run_modes.h"
#include "shell/settings.h"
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
    auto feeds = load_feeds(settings.feeds_file);
    ASSERT_OK(feeds);
    HttpClient client = testing::make_test_client();
    State state;
    testing::LogCapture logs;

    reset_interrupt_for_tests();
    fail_interrupt_install_for_tests(true);
    const int status = poll_loop(settings, *feeds, client, state);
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
        EXPECT_EQ(run_once_pass(settings, c.feeds, client, state), c.want) << c.name;
        EXPECT_EQ(logs.count("could not save state"), c.want == 1 ? 1u : 0u) << c.name;
    }
    // The streak of the failing feed reached the file: cron runs add up.
    auto saved = load_state(dir.file("state2.json"), "");
    ASSERT_OK(saved);
    EXPECT_EQ(saved->feeds.at(failing.url).fail_streak, 1u);
}

}  // namespace
}  // namespace tarnwick
