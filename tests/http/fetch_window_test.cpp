#include "http/fetch_window.h"

#include <csignal>
#include <mutex>
#include <thread>

#include "common/interrupt.h"
#include "retrieval/fetch.h"
#include "support/http_test_server.h"
#include "support/test_client.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

// A server whose every answer is late, recording how many requests it
// held at once and in which order they arrived.
class SlowServer {
public:
    explicit SlowServer(std::chrono::milliseconds delay = 200ms)
        : server_([this, delay](const TestRequest& r) {
              {
                  std::lock_guard lock(mu_);
                  order_.push_back(r.path);
                  peak_ = std::max(peak_, ++now_);
              }
              std::this_thread::sleep_for(delay);
              std::lock_guard lock(mu_);
              --now_;
              return TestResponse{.body = "answer for " + r.path};
          }) {}

    std::string url(size_t n) const { return server_.url("/" + std::to_string(n)); }
    size_t peak() const {
        std::lock_guard lock(mu_);
        return peak_;
    }
    std::vector<std::string> order() const {
        std::lock_guard lock(mu_);
        return order_;
    }
    size_t hits(size_t n) const { return server_.hits("/" + std::to_string(n)); }

private:
    mutable std::mutex mu_;
    size_t now_ = 0, peak_ = 0;
    std::vector<std::string> order_;
    HttpTestServer server_;  // last: stopped before the counters go
};

// The position's request on one of the servers, round robin.
FetchWindow::Planner round_robin(const std::vector<SlowServer*>& servers) {
    return [servers](size_t n) -> std::optional<HttpRequest> { return fetch_request(servers[n % servers.size()]->url(n)); };
}

std::string body_of(const HttpAnswer& a) { return a ? a->body : "error: " + a.error().error.chain(); }

// Positions 0..n-1, none waiting for another.
std::vector<FetchWindow::Ahead> all(size_t n) {
    std::vector<FetchWindow::Ahead> out;
    for (size_t i = 0; i < n; ++i) out.push_back({i});
    return out;
}

TEST(FetchWindow, AnswersArriveSideBySideAndAreTakenInPositionOrder) {
    SlowServer a, b, c;
    std::vector<SlowServer*> servers{&a, &b, &c};
    HttpClient client = testing::make_test_client();
    FetchWindow window(client, all(9), 6, round_robin(servers));
    for (size_t n = 0; n < 9; ++n) {
        auto answer = window.take(n, fetch_request(servers[n % 3]->url(n)));
        EXPECT_EQ(body_of(answer), "answer for /" + std::to_string(n));
    }
    // The hosts were busy side by side, never with more than two each:
    // evidence of overlap, not of speed.
    for (SlowServer* s : servers) EXPECT_LE(s->peak(), 2u);
    EXPECT_GE(a.peak() + b.peak() + c.peak(), 4u);
    EXPECT_EQ(window.requested(), 9u);
}

TEST(FetchWindow, OneHostNeverHoldsMoreThanTwoAndAWindowOfOneNeverOverlaps) {
    struct Case {
        size_t concurrency, want_peak;
    };
    for (const Case& c : {Case{16, 2}, Case{1, 1}}) {
        SlowServer server(100ms);
        HttpClient client = testing::make_test_client();
        FetchWindow window(client, all(6), c.concurrency, round_robin({&server}));
        for (size_t n = 0; n < 6; ++n) EXPECT_EQ(body_of(window.take(n, fetch_request(server.url(n)))), "answer for /" + std::to_string(n));
        EXPECT_EQ(server.peak(), c.want_peak) << "concurrency " << c.concurrency;
        if (c.concurrency == 1) {
            EXPECT_EQ(server.order(), (std::vector<std::string>{"/0", "/1", "/2", "/3", "/4", "/5"}));
        }
    }
}

TEST(FetchWindow, PositionsThePlannerRefusesAreNotRequestedUntilTakenAndPassedOnesAreThrownAway) {
    SlowServer server(50ms);
    HttpClient client = testing::make_test_client();
    std::vector<size_t> asked;
    FetchWindow window(client, all(6), 16, [&](size_t n) -> std::optional<HttpRequest> {
        asked.push_back(n);
        if (n == 1 || n == 4) return std::nullopt;  // paused
        return fetch_request(server.url(n));
    });
    EXPECT_EQ(body_of(window.take(0, fetch_request(server.url(0)))), "answer for /0");
    // 1 is skipped; 2 is passed over unused (its feed turned out paused).
    EXPECT_EQ(body_of(window.take(3, fetch_request(server.url(3)))), "answer for /3");
    // The planner refused 4 before it was sent; taken now, it is sent now.
    EXPECT_EQ(body_of(window.take(4, fetch_request(server.url(4)))), "answer for /4");
    // A request other than the one planned is sent as asked.
    EXPECT_EQ(body_of(window.take(5, fetch_request(server.url(5) + "?again"))), "answer for /5");

    // Once each, in order; the position taken first comes with its request.
    EXPECT_EQ(asked, (std::vector<size_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(server.hits(1), 0u);
    EXPECT_EQ(server.hits(4), 1u);
}

TEST(FetchWindow, CtrlCEndsEveryTransferInFlight) {
    ASSERT_TRUE(install_interrupt_handler());
    reset_interrupt_for_tests();
    HttpTestServer a([](const TestRequest&) { return TestResponse{.no_answer = true}; });
    HttpTestServer b([](const TestRequest&) { return TestResponse{.no_answer = true}; });
    HttpClient client = testing::make_test_client(20s);
    auto url = [&](size_t n) { return (n % 2 ? a : b).url("/" + std::to_string(n)); };
    FetchWindow window(client, all(4), 4, [&](size_t n) { return std::optional(fetch_request(url(n))); });
    std::thread ctrl_c([] {
        std::this_thread::sleep_for(300ms);
        std::raise(SIGINT);
    });
    auto start = std::chrono::steady_clock::now();
    HttpAnswer first = window.take(0, fetch_request(url(0)));
    ctrl_c.join();
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().error.chain().find("interrupted"), std::string::npos) << first.error().error.chain();
    // The others ended with it: taking them does not wait.
    for (size_t n = 1; n < 4; ++n) {
        HttpAnswer later = window.take(n, fetch_request(url(n)));
        ASSERT_FALSE(later) << n;
        EXPECT_NE(later.error().error.chain().find("interrupted"), std::string::npos) << n;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    reset_interrupt_for_tests();
}

// Servers that never answer hold only their own slots: positions far behind
// them are fetched meanwhile, silent ones included, so their timeouts run
// side by side.
TEST(FetchWindow, SilentServersHoldNoPositionBehindThem) {
    HttpTestServer silent_a([](const TestRequest&) { return TestResponse{.no_answer = true}; });
    HttpTestServer silent_b([](const TestRequest&) { return TestResponse{.no_answer = true}; });
    std::vector<std::unique_ptr<HttpTestServer>> fast;
    for (int i = 0; i < 4; ++i)
        fast.push_back(std::make_unique<HttpTestServer>(
            [](const TestRequest& r) { return TestResponse{.body = "answer for " + r.path}; }));
    auto url = [&](size_t n) {
        if (n == 0) return silent_a.url("/0");
        if (n == 30) return silent_b.url("/30");
        return fast[n % 4]->url("/" + std::to_string(n));
    };
    auto fast_hits = [&] {
        size_t hits = 0;
        for (auto& f : fast) hits += f->requests().size();
        return hits;
    };
    HttpClient client = testing::make_test_client(1500ms);
    FetchWindow window(client, all(40), 4, [&](size_t n) { return std::optional(fetch_request(url(n))); });

    HttpAnswer first = window.take(0, fetch_request(url(0)));
    ASSERT_FALSE(first);
    // While 0 was awaited, everything behind it went out, 30 too.
    EXPECT_EQ(silent_b.requests().size(), 1u);
    EXPECT_EQ(fast_hits(), 38u);
    for (size_t n = 1; n < 40; ++n) {
        HttpAnswer answer = window.take(n, fetch_request(url(n)));
        if (n == 30)
            EXPECT_FALSE(answer);
        else
            EXPECT_EQ(body_of(answer), "answer for /" + std::to_string(n));
    }
    EXPECT_EQ(window.requested(), 40u);
}

// A position handed over with `after` is not planned, let alone sent, until
// a position beyond after is taken; then the planner sees what processing
// after changed.
TEST(FetchWindow, APositionWaitsUntilTheOneItFollowsHasBeenProcessed) {
    SlowServer server(20ms);
    HttpClient client = testing::make_test_client();
    std::vector<size_t> asked;
    bool paused = false;  // what processing position 0 decides for position 2
    FetchWindow window(client, {{0}, {1}, {2, 0}, {3}}, 16, [&](size_t n) -> std::optional<HttpRequest> {
        asked.push_back(n);
        if (n == 2 && paused) return std::nullopt;
        return fetch_request(server.url(n));
    });
    EXPECT_EQ(body_of(window.take(0, fetch_request(server.url(0)))), "answer for /0");
    EXPECT_EQ(asked, (std::vector<size_t>{1, 3}));
    paused = true;
    EXPECT_EQ(body_of(window.take(1, fetch_request(server.url(1)))), "answer for /1");
    EXPECT_EQ(body_of(window.take(3, fetch_request(server.url(3)))), "answer for /3");
    EXPECT_EQ(asked, (std::vector<size_t>{1, 3, 2}));
    EXPECT_EQ(server.hits(2), 0u);
    EXPECT_EQ(window.requested(), 3u);
}

// Bodies fetched ahead share the client's budget: those that would pass it
// are stopped and fetched again when their position is taken, and every
// answer still arrives whole.
TEST(FetchWindow, BodiesFetchedAheadStayWithinTheBudget) {
    const std::string big(600 * 1024, 'b');
    HttpTestServer slow([&](const TestRequest&) {
        std::this_thread::sleep_for(300ms);
        return TestResponse{.body = "first"};
    });
    std::vector<std::unique_ptr<HttpTestServer>> hosts;
    for (int i = 0; i < 4; ++i)
        hosts.push_back(std::make_unique<HttpTestServer>([&](const TestRequest&) { return TestResponse{.body = big}; }));
    auto url = [&](size_t n) { return n == 0 ? slow.url("/0") : hosts[n % 4]->url("/" + std::to_string(n)); };
    HttpClient client = *HttpClient::create(HttpClientOptions{.timeout = 5s, .max_body_mb = 1, .max_bodies_mb = 1});
    FetchWindow window(client, all(9), 8, [&](size_t n) { return std::optional(fetch_request(url(n))); });
    EXPECT_EQ(body_of(window.take(0, fetch_request(url(0)))), "first");
    EXPECT_LE(client.budgeted_body_bytes(), 1024u * 1024u);
    for (size_t n = 1; n < 9; ++n) {
        HttpAnswer answer = window.take(n, fetch_request(url(n)));
        ASSERT_TRUE(answer) << n << ": " << body_of(answer);
        EXPECT_TRUE(answer->body == big) << n;
        EXPECT_LE(client.budgeted_body_bytes(), 1024u * 1024u) << n;
    }
    // Eight bodies of 600 KB cannot all have waited in 1 MB: some went twice.
    EXPECT_GT(window.requested(), 9u);
    EXPECT_EQ(client.budgeted_body_bytes(), 0u);
}

TEST(FetchWindow, HostsAreSchemeHostAndPortWithoutUserInfo) {
    struct Case {
        std::string_view url, want;
    };
    const Case cases[] = {
        {"https://Example.org/feed", "https://example.org"},
        {"http://user:pw@example.org:8080/a?b", "http://example.org:8080"},
        {"http://example.org?x", "http://example.org"},
        {"example.org/feed", "example.org"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_of(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace tarnwick
