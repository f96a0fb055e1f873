/*
 * Tests the HTTP client and the fetch helpers built on it against an in-process test server. They
 * cover the headers each request carries, connection reuse, redirect limits and allowed schemes,
 * body limits and body policies, the context of each kind of failure, URL redaction, proxy
 * variables, charset decoding and conditional requests. Most tests start a server whose handler
 * lambda maps the request path to a canned or raw answer, then check both the client's result and
 * the requests the server recorded. Tests that change process state undo it: the interrupt flag
 * through reset_interrupt_for_tests, proxy variables through an EnvGuard leaving scope.
 */
#include "http/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>

#include "common/interrupt.h"
#include "readers/encoding.h"
#include "retrieval/fetch.h"
#include "support/env_guard.h"
#include "support/http_test_server.h"
#include "support/test_client.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

// A minimal RSS 2.0 document with one item. Tests serve it plain or gzip-compressed, compare
// returned bodies with it byte for byte, and expect fetch_feed to read its title Example and
// exactly one item from it.
constexpr std::string_view kFeed =
    "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Example</title>"
    "<link>https://example.org/</link><item><title>First</title><link>https://example.org/1</link></item>"
    "</channel></rss>";

// A successful answer that sets only a body and a Content-Type. The status stays at the
// TestResponse default, which the redirect test reads back as 200.
TestResponse ok(std::string body, std::string content_type = "application/rss+xml") {
    TestResponse r;
    r.body = std::move(body);
    // Assigning the list replaces any default headers, so the answer carries only this one until a
    // caller appends more, as the gzip test does.
    r.headers = {{"Content-Type", std::move(content_type)}};
    return r;
}

// A 3xx answer with a Location and no body. Relative locations such as /hop/9 work because the
// client resolves them against the request URL, as the redirect chain test relies on.
TestResponse redirect(int status, std::string location) {
    TestResponse r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
}

// The messages of an error chain, outermost first.
std::vector<std::string> messages(const Error& e) {
    // Messages are collected from every level because a URL part could surface at any depth, not
    // only in the outermost message.
    std::vector<std::string> out;
    // Follows cause() until it returns null, so a chain of an error wrapping two causes yields
    // three strings.
    for (const Error* p = &e; p != nullptr; p = p->cause()) out.push_back(p->message());
    return out;
}

// ---- what the client sends ----

TEST(HttpClientRequests, EveryRequestCarriesTheUserAgentAndTheDefaultHeaders) {
    // One GET and one POST, so every expected header is checked on both methods.
    HttpTestServer server([](const TestRequest&) { return ok("x"); });
    HttpClient client = testing::make_test_client();
    ASSERT_TRUE(client.get(server.url("/get"), BodyPolicy::Always));
    ASSERT_TRUE(client.post(server.url("/post"), "application/json", "{}", BodyPolicy::Always));

    struct Case {
        std::string_view header, want;
    };
    // Fixed header values that each request must carry, whatever its method.
    const Case cases[] = {
        {"User-Agent", "tarnwick/1.10.0"},
        {"Accept", "application/rss+xml, application/xml;q=0.9, text/html;q=0.8, */*;q=0.7"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Upgrade-Insecure-Requests", "1"},
        {"Accept-Encoding", "gzip"},
    };
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Each of the two recorded requests is checked against all eight cases. A failure names the
    // method and the header that differed.
    for (const auto& req : requests)
        for (const auto& c : cases) EXPECT_EQ(req.header(c.header), c.want) << req.method << " " << c.header;
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].body, "{}");
    // A header that was not sent reads back as an empty string, so this asserts that no Expect
    // header went out at all.
    EXPECT_EQ(requests[1].header("Expect"), "") << "a POST must not wait for 100-continue";

    // An empty body is sent as such (curl must not fall back to reading stdin).
    ASSERT_TRUE(client.post(server.url("/empty"), "text/plain", "", BodyPolicy::Always));
    // back() is the request just sent, the third one the server recorded.
    auto empty = server.requests().back();
    // A Content-Length of 0 shows that the empty body was framed explicitly rather than left open.
    EXPECT_EQ(empty.header("Content-Length"), "0");
    EXPECT_EQ(empty.body, "");
}

TEST(HttpClientRequests, SeveralRequestsReuseOneKeptAliveConnection) {
    HttpTestServer server([](const TestRequest& r) {
        // An error status with a short body. The Always policy reads that body to its end, which
        // leaves the connection reusable.
        if (r.path == "/missing") return TestResponse{.status = 404, .body = "gone"};
        return ok("body of " + r.path);
    });
    HttpClient client = testing::make_test_client();
    // Three identical GETs in a row: a new connection for any of them would show up in the
    // connection count below.
    for (int i = 0; i < 3; ++i) {
        auto r = client.get(server.url("/a"), BodyPolicy::Always);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "body of /a");
    }
    ASSERT_TRUE(client.post(server.url("/b"), "application/json", "{}", BodyPolicy::Always));
    // An error status whose body is read in full keeps the connection too.
    auto missing = client.get(server.url("/missing"), BodyPolicy::Always);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "gone");
    ASSERT_TRUE(client.get(server.url("/a"), BodyPolicy::Always));

    // Six requests in all (three GETs of /a, one POST, /missing, and a last /a) must arrive over
    // one connection. The recorded connection numbers start at 1.
    EXPECT_EQ(server.connections(), 1u);
    for (const auto& r : server.requests()) EXPECT_EQ(r.connection, 1u) << r.target;
}

TEST(HttpClientRequests, TheClientStillWorksAfterItWasMovedAndAfterAConnectionWasCut) {
    HttpTestServer server([](const TestRequest& r) {
        // A 500 carrying 100000 bytes. Under UnlessErrorStatus the client never reads that body,
        // so the transfer is abandoned mid-body.
        if (r.path == "/cut") return TestResponse{.status = 500, .body = std::string(100000, 'x')};
        return ok("fine");
    });
    HttpClient first = testing::make_test_client();
    // Only the moved-to object is used afterwards; the test asks that it still works, not what the
    // moved-from one does.
    HttpClient client = std::move(first);
    // Returns the 500 with no body read, which leaves a connection with unread data behind.
    auto cut = client.get(server.url("/cut"), BodyPolicy::UnlessErrorStatus);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 500);
    // The next request must still succeed after the abandoned transfer, whether it gets a fresh
    // connection or a reused one.
    auto after = client.get(server.url("/ok"), BodyPolicy::Always);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "fine");
}

// ---- redirects, schemes ----

TEST(HttpClientRedirects, UpToTenRedirectsInARowAreFollowedAndAnEleventhFails) {
    // /hop/N redirects to /hop/N-1; /hop/0 is the feed.
    HttpTestServer server([](const TestRequest& r) {
        // Paths look like /hop/N. substr(5) skips the five characters of /hop/ and leaves N.
        int n = std::stoi(r.path.substr(5));
        if (n == 0) return ok(std::string(kFeed));
        // Odd N answers 301 and even N answers 302, so both codes appear in every chain. /hop/10
        // takes exactly ten redirects to reach /hop/0.
        return redirect(n % 2 ? 301 : 302, "/hop/" + std::to_string(n - 1));
    });
    HttpClient client = testing::make_test_client();

    // Ten redirects is the most allowed. The final answer is the feed, with its own status and
    // Content-Type.
    auto ten = client.get(server.url("/hop/10"), BodyPolicy::Always);
    ASSERT_TRUE(ten) << ten.error().error.chain();
    EXPECT_EQ(ten->status, 200);
    EXPECT_EQ(ten->body, kFeed);
    EXPECT_EQ(ten->content_type, "application/rss+xml");

    // /hop/11 needs eleven redirects, one past the limit. It fails at the Send stage with a
    // message that mentions redirect.
    auto eleven = client.get(server.url("/hop/11"), BodyPolicy::Always);
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().stage, HttpStage::Send);
    EXPECT_NE(eleven.error().error.chain().find("redirect"), std::string::npos) << eleven.error().error.chain();
}

TEST(HttpClientRedirects, ARedirectedFeedFailureStillNamesTheConfiguredUrl) {
    HttpTestServer server([](const TestRequest& r) {
        if (r.path == "/old") return redirect(301, "/new");
        return TestResponse{.status = 404};
    });
    HttpClient client = testing::make_test_client();
    std::string url = server.url("/old");
    // /old redirects to /new, which answers 404. The feed error must still name /old, the URL the
    // caller configured.
    auto r = fetch_feed(client, url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "feed " + url + " returned an error status");
    ASSERT_NE(r.error().cause(), nullptr);
    // The cause text also names the configured URL, even though the 404 came from /new. The hit
    // count below confirms /new was requested once.
    EXPECT_EQ(r.error().cause()->message(), "HTTP status client error (404 Not Found) for url (" + url + ")");
    EXPECT_EQ(server.hits("/new"), 1u);
}

TEST(HttpClientRedirects, ARequestThatRefusesRedirectsGetsThe3xxAsItsAnswer) {
    HttpTestServer server([](const TestRequest& r) {
        // The 302's own status and body are what the caller must receive.
        if (r.path == "/moved") return TestResponse{.status = 302, .headers = {{"Location", "/new"}}, .body = "moved"};
        return ok("new place");
    });
    HttpClient client = testing::make_test_client();
    // Both methods are tried. A refused redirect returns the 3xx as a normal answer instead of
    // failing.
    for (auto method : {HttpRequest::Method::Get, HttpRequest::Method::Post}) {
        auto r = client.perform(HttpRequest{.method = method,
                                            .url = server.url("/moved"),
                                            .content_type = "application/json",
                                            .body = "{}",
                                            .redirects = Redirects::Refuse});
        ASSERT_TRUE(r) << r.error().error.chain();
        EXPECT_EQ(r->status, 302);
        EXPECT_EQ(r->body, "moved");
    }
    // Neither request followed the Location, so /new was never requested.
    EXPECT_EQ(server.hits("/new"), 0u);
}

TEST(HttpClientRedirects, OnlyHttpAndHttpsAreEverRequested) {
    // Every request this server answers is redirected to a file URL.
    HttpTestServer server([](const TestRequest&) { return redirect(302, "file:///etc/passwd"); });
    HttpClient client = testing::make_test_client();
    struct Case {
        std::string name, url;
        size_t hits;  // requests the server sees
    };
    const Case cases[] = {
        {"a file URL", "file:///etc/passwd", 0},
        {"an ftp URL", "ftp://127.0.0.1/feed", 0},
        {"an address without a scheme", server.url("/feed").substr(7), 0},
        {"a redirect to a file URL", server.url("/to-file"), 1},
    };
    for (const auto& c : cases) {
        // Counting requests before and after each case isolates that case's hits. For the
        // redirect, the first hop goes out but its file target is never followed.
        size_t before = server.requests().size();
        auto r = client.get(c.url, BodyPolicy::Always);
        ASSERT_FALSE(r) << c.name << " gave a body: " << r->body.substr(0, 80);
        EXPECT_EQ(r.error().stage, HttpStage::Send) << c.name;
        EXPECT_EQ(server.requests().size() - before, c.hits) << c.name;
        // The chain must not contain the substring root:, as evidence that nothing read through
        // the file URL ends up in an error message.
        EXPECT_EQ(r.error().error.chain().find("root:"), std::string::npos) << c.name;
    }
    // fetch_feed wraps a send-stage failure in the message fetching feed followed by the URL.
    auto feed = fetch_feed(client, "file:///etc/passwd");
    ASSERT_FALSE(feed);
    EXPECT_EQ(feed.error().message(), "fetching feed file:///etc/passwd");
}

// ---- response bodies ----

TEST(HttpClientBodies, AGzipEncodedBodyIsDecodedBeforeAnyoneSeesIt) {
    HttpTestServer server([](const TestRequest& r) {
        // The body is compressed and labelled gzip, so it is the client's decoding that has to
        // restore kFeed exactly.
        TestResponse resp = ok(testing::gzip_compress(kFeed));
        resp.headers.emplace_back("Content-Encoding", "gzip");
        // A valid gzip header, then a deflate block of the reserved type 11.
        if (r.path == "/corrupt") resp.body = resp.body.substr(0, 10) + std::string(40, '\xff');
        return resp;
    });
    HttpClient client = testing::make_test_client();
    auto r = client.get(server.url("/feed"), BodyPolicy::Always);
    ASSERT_TRUE(r) << r.error().error.chain();
    // The caller receives the decoded document, never the compressed bytes.
    EXPECT_EQ(r->body, kFeed);

    auto feed = fetch_feed(client, server.url("/feed"));
    ASSERT_OK(feed);
    EXPECT_EQ(feed->title, "Example");
    ASSERT_EQ(feed->items.size(), 1u);

    auto corrupt = fetch_feed(client, server.url("/corrupt"));
    ASSERT_FALSE(corrupt);
    // A body that fails to inflate is reported as a body-stage failure, with the message reading
    // feed body.
    EXPECT_EQ(corrupt.error().message(), "reading feed body");
}

TEST(HttpClientBodies, ABodyPastTheLimitStopsTheTransferWhetherItNeverEndsOrInflates) {
    constexpr size_t kMiB = 1024 * 1024;
    // 64 MiB of zeros compresses to less than a quarter MiB, as the assert checks. Only the
    // decoded size can pass the 1 MB limit.
    const std::string bomb = testing::gzip_compress(std::string(64 * kMiB, '\0'));
    ASSERT_LT(bomb.size(), kMiB / 4);
    HttpTestServer server([&](const TestRequest& r) {
        // Never ends: the server keeps writing body bytes until the client stops reading.
        if (r.path == "/endless") return TestResponse{.headers = {{"Content-Type", "text/xml"}}, .endless = true};
        if (r.path == "/bomb")
            return TestResponse{.headers = {{"Content-Type", "text/xml"}, {"Content-Encoding", "gzip"}}, .body = bomb};
        // Exactly 1048576 bytes, the largest body the 1 MB limit keeps.
        if (r.path == "/exact") return ok(std::string(kMiB, 'x'));
        // Every other path, /one-byte-over included, gets 1048577 bytes, one past the limit.
        return ok(std::string(kMiB + 1, 'x'));
    });
    // max_body_mb is counted in MiB, as the exact-size case shows: a limit of 1 keeps 1048576
    // bytes.
    HttpClient client = *HttpClient::create(HttpClientOptions{.timeout = std::chrono::seconds(20), .max_body_mb = 1});

    auto exact = client.get(server.url("/exact"), BodyPolicy::Always);
    ASSERT_TRUE(exact) << exact.error().error.chain();
    EXPECT_EQ(exact->body.size(), kMiB) << "a body of exactly the limit is kept";

    for (std::string_view path : {"/endless", "/bomb", "/one-byte-over"}) {
        std::string url = server.url(path);
        auto r = client.get(url, BodyPolicy::Always);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().stage, HttpStage::Body) << path;
        // too_large_mb reports the limit that was crossed, here 1. The status is 200 because the
        // head had already arrived before the body overflowed.
        EXPECT_EQ(r.error().too_large_mb, 1u) << path;
        EXPECT_EQ(r.error().status, 200) << path;

        // Each path is requested three times: through get, fetch_feed and fetch_page_text. Both
        // helpers report the same body exceeds 1 MB wording, each with its own noun.
        auto feed = fetch_feed(client, url);
        ASSERT_FALSE(feed) << path;
        EXPECT_EQ(feed.error().message(), "feed " + url + " body exceeds 1 MB");
        auto page = fetch_page_text(client, url);
        ASSERT_FALSE(page) << path;
        EXPECT_EQ(page.error().message(), "page " + url + " body exceeds 1 MB");
    }
    // Each of the three endless transfers stopped soon after the limit;
    // what the server wrote beyond it sat in socket buffers.
    EXPECT_LT(server.streamed(), 3 * 16 * kMiB);

    // A request after three overflowing transfers must still succeed.
    auto after = client.get(server.url("/exact"), BodyPolicy::Always);
    ASSERT_TRUE(after) << "the client keeps working: " << after.error().error.chain();
}

TEST(HttpClientBodies, ABodyIsCutWithoutWaitingWhenThePolicySkipsIt) {
    // Each answer sends its head and then stalls far beyond the client's
    // timeout: only a request that does not wait for the body succeeds.
    HttpTestServer server([](const TestRequest& r) {
        TestResponse resp;
        // The path carries the status to answer with: /404 answers 404.
        resp.status = std::stoi(r.path.substr(1));
        resp.body = "never finished";
        // The server stalls for 30 s, far past the 400 ms client timeout. Any request that waits
        // for this body fails.
        resp.stall = 30s;
        resp.stall_after_bytes = 3;
        return resp;
    });
    HttpClient client = testing::make_test_client(400ms);
    struct Case {
        BodyPolicy policy;
        int status;
        bool reads_body;
    };
    // Read from the table: UnlessErrorStatus reads 2xx bodies but skips 4xx and 5xx; OnlySuccess
    // reads only success; UnlessSuccess reads only non-success, so it reads 429; Always reads
    // everything.
    const Case cases[] = {
        {BodyPolicy::UnlessErrorStatus, 404, false}, {BodyPolicy::UnlessErrorStatus, 503, false},
        {BodyPolicy::UnlessErrorStatus, 200, true},  {BodyPolicy::OnlySuccess, 500, false},
        {BodyPolicy::OnlySuccess, 201, true},        {BodyPolicy::UnlessSuccess, 204, false},
        {BodyPolicy::UnlessSuccess, 200, false},     {BodyPolicy::UnlessSuccess, 429, true},
        {BodyPolicy::Always, 404, true},
    };
    for (const auto& c : cases) {
        auto r = client.get(server.url("/" + std::to_string(c.status)), BodyPolicy(c.policy));
        std::string name = "policy " + std::to_string(static_cast<int>(c.policy)) + " status " + std::to_string(c.status);
        // A case that reads the body hits the stall and times out at the Body stage, with the
        // status already known. A skipped body returns at once, empty, even though the server had
        // started sending it.
        if (c.reads_body && c.status != 204) {
            ASSERT_FALSE(r) << name;
            EXPECT_EQ(r.error().stage, HttpStage::Body) << name;
            EXPECT_EQ(r.error().status, c.status) << name;
        } else {
            ASSERT_TRUE(r) << name << ": " << r.error().error.chain();
            EXPECT_EQ(r->status, c.status) << name;
            EXPECT_EQ(r->body, "") << name;
        }
    }
}

TEST(HttpClientBodies, AConnectionDroppedInTheBodyFailsAtTheBodyStage) {
    HttpTestServer server([](const TestRequest&) {
        // Announces 500 bytes but sends five and then closes. The head is complete, so the failure
        // comes while reading the body.
        return TestResponse{.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 500\r\n\r\n<rss>"};
    });
    HttpClient client = testing::make_test_client();
    auto r = client.get(server.url("/feed"), BodyPolicy::Always);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, HttpStage::Body);
    // The status parsed from the head is kept in the error even though the body failed.
    EXPECT_EQ(r.error().status, 200);

    auto feed = fetch_feed(client, server.url("/feed"));
    ASSERT_FALSE(feed);
    // Both helpers turn a body-stage failure into reading feed body or reading page body, without
    // the URL.
    EXPECT_EQ(feed.error().message(), "reading feed body");
    auto page = fetch_page_text(client, server.url("/feed"));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), "reading page body");
}

TEST(HttpClientBodies, MalformedAnswersAreErrorsNotCrashes) {
    // A status line that is not HTTP, a non-numeric status, a negative length, an invalid chunk
    // size, a Location with an unclosed IPv6 bracket, and no answer at all.
    const std::string_view answers[] = {
        "garbage\r\n\r\n",
        "HTTP/1.1 abc Whatever\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nbody",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nbody\r\n",
        "HTTP/1.1 301 Moved\r\nLocation: http://[::1\r\nContent-Length: 0\r\n\r\n",
        "",
    };
    // A fresh server and client for each answer, so one malformed exchange cannot affect the next.
    // The 2 s timeout bounds any case where the client waits for more data.
    for (std::string_view answer : answers) {
        HttpTestServer server([&](const TestRequest&) { return TestResponse{.raw = std::string(answer)}; });
        HttpClient client = testing::make_test_client(2s);
        auto r = fetch_feed(client, server.url("/feed"));
        // Only failure is required. No message wording is pinned for these.
        EXPECT_FALSE(r) << answer;
    }
}

// curl caps one header line at 100 KB and reports that as "Out of memory";
// a whole head over its 300 KB cap it reports in its own words.
TEST(HttpClientBodies, AHeaderPastCurlsLimitIsReportedAsTooLarge) {
    struct Case {
        const char* name;
        std::string raw;
        std::string cause_start;
    } cases[] = {
        {"one line over 100 KB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n",
         "the response header was too large (over curl's limit of 100 KB)"},
        {"a status line over 100 KB", "HTTP/1.1 200 " + std::string(200 * 1024, 'a') + "\r\n\r\n",
         "the response header was too large (over curl's limit of 100 KB)"},
        {"a head over 300 KB", [] {
             // 400 lines of about 1 KB each: every line stays under the per-line cap, but together
             // they pass the whole-head cap.
             std::string head = "HTTP/1.1 200 OK\r\n";
             for (int i = 0; i < 400; ++i) head += "X-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
             return head + "Content-Length: 0\r\n\r\n";
         }(), "Too large response headers"},
    };
    for (const auto& c : cases) {
        HttpTestServer server([&](const TestRequest&) { return TestResponse{.raw = c.raw}; });
        HttpClient client = testing::make_test_client(5s);
        auto r = fetch_feed(client, server.url("/feed"));
        ASSERT_FALSE(r) << c.name;
        // The outer message is the usual send-stage wrapper, whichever cap was hit.
        EXPECT_EQ(r.error().message(), "fetching feed " + server.url("/feed")) << c.name;
        // Only the start of the root cause is compared, so any text that follows it may vary.
        EXPECT_TRUE(r.error().root_cause().starts_with(c.cause_start)) << c.name << ": " << r.error().chain();
    }
}

// ---- failures before a response ----

TEST(HttpClientFailures, NoAnswerRefusedConnectionAndStalledBodyGiveTheirContexts) {
    HttpTestServer server([](const TestRequest& r) {
        // Accepts the request and never answers, so the client's 300 ms timeout ends it.
        if (r.path == "/silent") return TestResponse{.no_answer = true};
        TestResponse resp = ok(std::string(kFeed));
        resp.stall = 30s;
        // Sends the head and 10 bytes, then stalls: the failure falls in the body stage.
        resp.stall_after_bytes = 10;
        return resp;
    });
    HttpClient client = testing::make_test_client(300ms);
    // A port with nothing listening, so connecting is refused.
    std::string refused = "http://" + testing::closed_port_address() + "/feed";
    struct Case {
        std::string name, url, feed_error, page_error;
    };
    // Failures before any answer get the fetching wrapper with the URL. A stall after the head
    // gets the reading wrapper without it.
    const Case cases[] = {
        {"never answers", server.url("/silent"), "fetching feed " + server.url("/silent"),
         "fetching page " + server.url("/silent")},
        {"connection refused", refused, "fetching feed " + refused, "fetching page " + refused},
        {"stalls in the body", server.url("/stall"), "reading feed body", "reading page body"},
    };
    for (const auto& c : cases) {
        auto feed = fetch_feed(client, c.url);
        ASSERT_FALSE(feed) << c.name;
        EXPECT_EQ(feed.error().message(), c.feed_error) << c.name;
        EXPECT_NE(feed.error().cause(), nullptr) << c.name;
        auto page = fetch_page_text(client, c.url);
        ASSERT_FALSE(page) << c.name;
        EXPECT_EQ(page.error().message(), c.page_error) << c.name;
    }
}

TEST(HttpClientFailures, AnInterruptCutsARequestShort) {
    ASSERT_TRUE(install_interrupt_handler());
    HttpTestServer server([](const TestRequest&) { return TestResponse{.no_answer = true}; });
    HttpClient client = testing::make_test_client(20s);
    // SIGINT is raised before the request starts, so the handler has already recorded it when get
    // begins. The request must end well before its 20 s timeout.
    std::raise(SIGINT);
    auto start = std::chrono::steady_clock::now();
    auto r = client.get(server.url("/feed"), BodyPolicy::Always);
    auto took = std::chrono::steady_clock::now() - start;
    // Reset before the assertions: a failing ASSERT returns early, and a flag left set would cut
    // short later tests in the same process.
    reset_interrupt_for_tests();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().error.chain().find("interrupted"), std::string::npos) << r.error().error.chain();
    EXPECT_LT(took, 10s);
}

TEST(HttpClientFailures, ErrorsNeverShowTheQueryOrUserInfoOfAUrl) {
    HttpTestServer server([](const TestRequest&) { return TestResponse{.no_answer = true}; });
    HttpClient client = testing::make_test_client(300ms);
    const std::string secrets = "u53rname:pa55word@";
    const std::string query = "?key=KEY123secret&token=TOKEN456secret#frag789secret";
    // A refused port, a server that never answers, a host that cannot resolve, an unsupported
    // scheme, and no scheme at all. Together these reach failures at several points before a
    // response.
    const std::string urls[] = {
        "http://" + secrets + testing::closed_port_address() + "/v1/messages" + query,
        "http://" + secrets + "127.0.0.1:" + std::to_string(server.port()) + "/v1/messages" + query,
        "http://" + secrets + "no-such-host.invalid/v1/messages" + query,
        "gopher://" + secrets + "127.0.0.1/x" + query,
        secrets + "127.0.0.1/x" + query,
    };
    for (const auto& url : urls) {
        // Both GET and POST are tried, since each builds its own error messages.
        for (bool post : {false, true}) {
            auto r = post ? client.post(url, "application/json", "{}", BodyPolicy::Always)
                          : client.get(url, BodyPolicy::Always);
            ASSERT_FALSE(r) << url;
            // Every level of the error chain is searched for every marked piece of user info,
            // query and fragment.
            for (const auto& m : messages(r.error().error))
                for (std::string_view secret : {"u53rname", "pa55word", "KEY123secret", "TOKEN456secret", "frag789"})
                    EXPECT_EQ(m.find(secret), std::string::npos) << m;
        }
    }
    Error e = status_error(403, "https://user:pw@chat.example/v1/spaces/X/messages?key=K&token=T");
    // Scheme, host, port and path are kept. User info, query and fragment are dropped from the
    // status message.
    EXPECT_EQ(e.message(), "HTTP status client error (403 Forbidden) for url (https://chat.example/v1/spaces/X/messages)");
}

// ---- proxies ----

TEST(HttpClientProxies, AnUpperCaseHttpProxyIsUsedForHttpUrls) {
    HttpTestServer proxy([](const TestRequest&) { return ok(std::string(kFeed)); });
    // The guard restores every variable it touched when it leaves scope at the end of the test.
    EnvGuard env;
    env.set("HTTP_PROXY", proxy.url(""));
    // The other proxy variables are unset so that HTTP_PROXY alone decides the route.
    for (const char* name : {"http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) env.unset(name);
    HttpClient client = testing::make_test_client();
    // The upper-case variable must be honoured without the client exporting a lower-case copy into
    // the environment.
    EXPECT_EQ(std::getenv("http_proxy"), nullptr) << "building the client must leave the environment alone";
    // A .invalid host cannot resolve, so success proves the request went through the proxy.
    auto feed = fetch_feed(client, "http://feeds.example.invalid/rss?x=1");
    ASSERT_OK(feed);
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A proxied request carries the full absolute URL, query included, as its target, and the
    // origin host in Host.
    EXPECT_EQ(requests[0].target, "http://feeds.example.invalid/rss?x=1");
    EXPECT_EQ(requests[0].header("Host"), "feeds.example.invalid");
}

TEST(HttpClientProxies, NoProxyExemptsItsHostsInEitherCase) {
    HttpTestServer server([](const TestRequest&) { return ok("direct"); });
    for (std::string_view no_proxy_name : {"NO_PROXY", "no_proxy"}) {
        EnvGuard env;
        // The proxy points at a closed port, so any request routed through it fails. Success
        // therefore means the request went direct.
        env.set("HTTP_PROXY", "http://" + testing::closed_port_address());
        for (const char* name : {"http_proxy", "NO_PROXY", "no_proxy"}) env.unset(name);
        env.set(std::string(no_proxy_name), "example.org,127.0.0.1");
        HttpClient client = testing::make_test_client();
        auto r = client.get(server.url("/x"), BodyPolicy::Always);
        ASSERT_TRUE(r) << no_proxy_name << ": " << r.error().error.chain();
        EXPECT_EQ(r->body, "direct");
    }
}

TEST(HttpClientProxies, WithoutProxyVariablesRequestsGoDirectAndAProxyVariableWinsOverItsUpperCaseTwin) {
    HttpTestServer direct([](const TestRequest&) { return ok("direct"); });
    HttpTestServer proxy([](const TestRequest&) { return ok("via proxy"); });
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> vars;
        std::string want;
    };
    // A proxy that refuses connections. Any case that wrongly chose it fails instead of returning
    // the wrong body.
    const std::string dead = "http://" + testing::closed_port_address();
    // With both names set, a lower-case variable wins over its upper-case twin and over ALL_PROXY.
    // An empty lower-case value counts as unset.
    const Case cases[] = {
        {"no proxy variable", {}, "direct"},
        {"all_proxy", {{"all_proxy", proxy.url("")}}, "via proxy"},
        {"http_proxy before HTTP_PROXY", {{"http_proxy", proxy.url("")}, {"HTTP_PROXY", dead}}, "via proxy"},
        {"http_proxy before all_proxy", {{"http_proxy", proxy.url("")}, {"ALL_PROXY", dead}}, "via proxy"},
        {"an empty http_proxy is unset", {{"http_proxy", ""}, {"HTTP_PROXY", proxy.url("")}}, "via proxy"},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        // All six names are unset first, so only the case's own variables are in effect.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            env.unset(name);
        for (const auto& [name, value] : c.vars) env.set(name, value);
        HttpClient client = testing::make_test_client();
        // The request always targets the direct server. Only the proxy choice decides which body
        // comes back.
        auto r = client.get(direct.url("/x"), BodyPolicy::Always);
        ASSERT_TRUE(r) << c.name << ": " << r.error().error.chain();
        EXPECT_EQ(r->body, c.want) << c.name;
    }
}

TEST(EnvGuard, PutsBackAnInheritedVariableItUnsetAndThenSet) {
    // The guard the proxy tests once used remembered a variable at every
    // touch and restored in that order, so a variable unset and then set
    // (as the no-proxy test does) came back unset: an inherited NO_PROXY
    // was lost for every later test.
    ::setenv("TARNWICK_TEST_INHERITED", "inherited", 1);
    {
        EnvGuard env;
        // Unset, set, unset on one inherited name: on leaving scope the guard must restore the
        // value from before its first touch.
        env.unset("TARNWICK_TEST_INHERITED");
        env.set("TARNWICK_TEST_INHERITED", "changed");
        env.unset("TARNWICK_TEST_INHERITED");
        // A variable that did not exist before the guard must not exist after it.
        env.set("TARNWICK_TEST_UNSET_BEFORE", "x");
    }
    const char* value = std::getenv("TARNWICK_TEST_INHERITED");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "inherited");
    EXPECT_EQ(std::getenv("TARNWICK_TEST_UNSET_BEFORE"), nullptr);
    ::unsetenv("TARNWICK_TEST_INHERITED");
}

// ---- text decoding ----

TEST(DecodeBodyText, TheByteOrderMarkThenTheCharsetThenUtf8DecideTheEncoding) {
    struct Case {
        std::string name, body, content_type, want;
    };
    // A byte order mark beats any charset label; a recognized label comes next; otherwise the body
    // is read as UTF-8, with a replacement character for each invalid sequence. Unknown labels
    // fall back to UTF-8, and an empty body stays empty.
    const Case cases[] = {
        {"plain UTF-8", "caf\xC3\xA9", "text/html", "caf\xC3\xA9"},
        {"UTF-8 mark dropped", "\xEF\xBB\xBF" "caf\xC3\xA9", "text/html; charset=iso-8859-1", "caf\xC3\xA9"},
        {"UTF-16LE mark", std::string("\xFF\xFE" "c\0\xE9\0", 6), "text/html", "c\xC3\xA9"},
        {"UTF-16BE mark", std::string("\xFE\xFF\0c\0\xE9", 6), "text/html; charset=utf-8", "c\xC3\xA9"},
        {"UTF-16 surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "", "\xF0\x9F\x98\x80"},
        {"UTF-16 lone surrogate and odd byte", std::string("\xFF\xFE\x00\xD8" "a\0b", 7), "",
         "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
        {"latin1 label", "caf\xE9", "text/html; charset=latin1", "caf\xC3\xA9"},
        {"quoted upper-case label", "caf\xE9", "text/html;charset=\"ISO-8859-1\"", "caf\xC3\xA9"},
        {"us-ascii means windows-1252", "\x80 \x93q\x94", "text/plain; charset=us-ascii",
         "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
        {"windows-1252 unassigned byte", "\x81", "text/plain; charset=windows-1252", "\xC2\x81"},
        {"charset after other parameters", "\xC1", "text/html; q=1; charset=koi8-r", "\xD0\xB0"},
        {"shift_jis", "\x82\xA0", "text/html; charset=Shift_JIS", "\xE3\x81\x82"},
        {"gb2312 read as gb18030", "\xC4\xE3", "text/html; charset=gb2312", "\xE4\xBD\xA0"},
        {"euc-kr", "\xB0\xA1", "text/html; charset=euc-kr", "\xEA\xB0\x80"},
        {"utf-16 label without mark", std::string("h\0i\0", 4), "text/plain; charset=utf-16", "hi"},
        {"shift_jis cut inside a character", "a\x82", "text/html; charset=shift_jis", "a\xEF\xBF\xBD"},
        {"shift_jis invalid byte", "\xA0" "b", "text/html; charset=shift_jis", "\xEF\xBF\xBD" "b"},
        {"unknown label means UTF-8", "caf\xE9", "text/html; charset=x-klingon", "caf\xEF\xBF\xBD"},
        {"no charset means UTF-8", "caf\xE9!", "text/html", "caf\xEF\xBF\xBD!"},
        {"empty body", "", "text/html; charset=iso-8859-1", ""},
    };
    // Each case is checked on its own, so one failure does not hide the others.
    for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.body, c.content_type), c.want) << c.name;
}

TEST(DecodeBodyText, PagesAreDecodedByTheirServedCharset) {
    // The same Latin-1 bytes are served with and without a charset label.
    const std::string latin1 = "<h1>Gr\xFC\xDF" "e aus K\xF6ln</h1>";
    HttpTestServer server([&](const TestRequest& r) {
        if (r.path == "/latin1") return ok(latin1, "text/html; charset=ISO-8859-1");
        if (r.path == "/bare") return ok(latin1, "text/html");
        // Any other path, /utf16 here, gets a UTF-16 body with a byte order mark and no charset
        // label.
        return ok(std::string("\xFF\xFE<\0p\0>\0\xE9\0", 10), "text/html");
    });
    HttpClient client = testing::make_test_client();
    struct Case {
        std::string path, want;
    };
    // The labelled page decodes cleanly. The unlabelled one is read as UTF-8, so its non-ASCII
    // bytes become replacement characters. The marked page decodes by its mark.
    const Case cases[] = {
        {"/latin1", "<h1>Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln</h1>"},
        {"/bare", "<h1>Gr\xEF\xBF\xBD\xEF\xBF\xBD" "e aus K\xEF\xBF\xBDln</h1>"},
        {"/utf16", "<p>\xC3\xA9"},
    };
    for (const auto& c : cases) {
        auto page = fetch_page_text(client, server.url(c.path));
        ASSERT_OK(page);
        EXPECT_EQ(*page, c.want) << c.path;
    }
}

// ---- fetch operations ----

TEST(FetchFeed, AnErrorStatusNamesTheUrlAndTheCodeWithoutWaitingForTheBody) {
    HttpTestServer server([](const TestRequest& r) {
        TestResponse resp;
        resp.status = std::stoi(r.path.substr(1));
        resp.body = "error page";
        resp.stall = 30s;  // the body of an error status is never read
        return resp;
    });
    // The 2 s timeout is far below the 30 s stall, so only a client that skips error bodies can
    // pass.
    HttpClient client = testing::make_test_client(2s);
    struct Case {
        int status;
        std::string cause;
    };
    // 599 has no registered phrase and shows the unknown placeholder. Codes from 400 up are client
    // errors and from 500 up server errors.
    const Case cases[] = {
        {404, "HTTP status client error (404 Not Found) for url (" + server.url("/404") + ")"},
        {400, "HTTP status client error (400 Bad Request) for url (" + server.url("/400") + ")"},
        {503, "HTTP status server error (503 Service Unavailable) for url (" + server.url("/503") + ")"},
        {599, "HTTP status server error (599 <unknown status code>) for url (" + server.url("/599") + ")"},
    };
    for (const auto& c : cases) {
        std::string url = server.url("/" + std::to_string(c.status));
        auto feed = fetch_feed(client, url);
        ASSERT_FALSE(feed) << c.status;
        // Both helpers use the returned an error status wrapper, with the URL of the request.
        EXPECT_EQ(feed.error().message(), "feed " + url + " returned an error status");
        ASSERT_NE(feed.error().cause(), nullptr);
        EXPECT_EQ(feed.error().cause()->message(), c.cause);
        auto page = fetch_page_text(client, url);
        ASSERT_FALSE(page) << c.status;
        EXPECT_EQ(page.error().message(), "page " + url + " returned an error status");
        EXPECT_EQ(page.error().cause()->message(), c.cause);
    }
}

TEST(FetchFeed, AnHtmlPageAtAFeedUrlFailsAsNotAFeed) {
    HttpTestServer server([](const TestRequest&) { return ok("<html><body>Hello</body></html>", "text/html"); });
    HttpClient client = testing::make_test_client();
    std::string url = server.url("/feed");
    auto feed = fetch_feed(client, url);
    ASSERT_FALSE(feed);
    // A successful HTML answer fails at parsing, not at fetching, and the cause starts with not a
    // valid feed.
    EXPECT_EQ(feed.error().message(), "parsing feed " + url);
    ASSERT_NE(feed.error().cause(), nullptr);
    EXPECT_TRUE(feed.error().cause()->message().starts_with("not a valid feed")) << feed.error().chain();
}

TEST(FetchFeed, ValidatorsMakeTheRequestConditionalAndTheAnswerCarriesNewOnes) {
    HttpTestServer server([](const TestRequest& r) {
        // Answers 304 only when the request's If-None-Match equals the ETag this server hands out.
        // Any other request gets the full feed with both validators.
        if (r.header("If-None-Match") == "\"v1\"") return TestResponse{.status = 304};
        return TestResponse{.headers = {{"Content-Type", "application/rss+xml"},
                                        {"ETag", "\"v1\""},
                                        {"Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT"}},
                            .body = std::string(kFeed)};
    });
    HttpClient client = testing::make_test_client();
    std::string url = server.url("/feed");

    // The first request has no validators, so it is unconditional and receives the feed.
    HttpAnswer first = client.perform(fetch_request(url));
    ASSERT_TRUE(first) << first.error().error.chain();
    EXPECT_FALSE(not_modified(first));
    Validators v = validators_of(*first);
    EXPECT_EQ(v, (Validators{"\"v1\"", "Tue, 15 Dec 2026 10:00:00 GMT"}));
    // No conditional header was sent the first time. An absent header reads back as empty.
    EXPECT_EQ(server.requests()[0].header("If-None-Match"), "");
    EXPECT_EQ(server.requests()[0].header("If-Modified-Since"), "");

    // Passing the stored validators adds both conditional headers. The server then answers 304,
    // which not_modified recognizes.
    HttpAnswer second = client.perform(fetch_request(url, v));
    EXPECT_TRUE(not_modified(second));
    EXPECT_EQ(server.requests()[1].header("If-None-Match"), "\"v1\"");
    EXPECT_EQ(server.requests()[1].header("If-Modified-Since"), "Tue, 15 Dec 2026 10:00:00 GMT");

    // Without validators a stray 304 is no answer to anything, and the
    // cause says so (not that the empty body is no document).
    auto unasked = read_feed_answer(url, HttpResponse{.status = 304});
    ASSERT_FALSE(unasked);
    EXPECT_EQ(unasked.error().message(), "fetching feed " + url);
    EXPECT_EQ(unasked.error().root_cause(), "the server answered 304 Not Modified to an unconditional request");
    auto page = read_page_answer(url, HttpResponse{.status = 304});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().root_cause(), "the server answered 304 Not Modified to an unconditional request");
}

TEST(FetchFeed, OnlyVisibleAsciiValidatorsOfAtMostOneKilobyteAreKeptAndSentBack) {
    struct Case {
        const char* name;
        std::string value;
        bool usable;
    } cases[] = {
        {"quoted tag", "\"v1\"", true},
        {"weak tag", "W/\"abc-123\"", true},
        {"date with spaces", "Tue, 15 Dec 2026 10:00:00 GMT", true},
        {"1024 bytes", std::string(1024, 'a'), true},
        {"1025 bytes", std::string(1025, 'a'), false},
        {"empty", "", false},
        {"bare CR", "\"a\rX-Injected: 1\"", false},
        {"LF", "\"a\nb\"", false},
        {"tab", "\"a\tb\"", false},
        {"ESC", "\"\x1b[2J\"", false},
        {"DEL", "\"a\x7f\"", false},
        {"SOH", "\"\x01\"", false},
        {"BEL", "\"\x07\"", false},
        {"NUL", std::string("\"a\0b\"", 5), false},
        {"beyond ASCII", "\"caf\xC3\xA9\"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_usable_validator(c.value), c.usable) << c.name;
        // Each validator is judged alone: a good one beside a bad one stays.
        Validators got = validators_of(HttpResponse{.status = 200, .etag = c.value, .last_modified = "\"ok\""});
        EXPECT_EQ(got, (Validators{c.usable ? c.value : "", "\"ok\""})) << c.name;
        // The same value is used for both validators, so a usable one adds two conditional headers
        // and an unusable one adds none.
        HttpRequest request = fetch_request("http://a.example/f", Validators{c.value, c.value});
        EXPECT_EQ(request.headers.size(), c.usable ? 2u : 0u) << c.name;
    }
}

// ---- small helpers ----

TEST(HttpHelpers, ReasonPhrasesFollowTheRegistry) {
    struct Case {
        long status;
        std::string_view want;
    };
    // Only registered codes get a phrase. Unregistered ones such as 418, 299, 0 and -1 return an
    // empty string.
    const Case cases[] = {{200, "OK"},
                          {204, "No Content"},
                          {301, "Moved Permanently"},
                          {400, "Bad Request"},
                          {404, "Not Found"},
                          {413, "Content Too Large"},
                          {429, "Too Many Requests"},
                          {500, "Internal Server Error"},
                          {503, "Service Unavailable"},
                          {418, ""},
                          {299, ""},
                          {0, ""},
                          {-1, ""}};
    for (const auto& c : cases) EXPECT_EQ(reason_phrase(c.status), c.want) << c.status;
}

TEST(HttpHelpers, RedactUrlDropsUserInfoQueryAndFragment) {
    struct Case {
        std::string_view url, want;
    };
    // User info ends at the last @ before the host, so a@b@host keeps only host. An @ after the
    // first slash belongs to the path and stays. Scheme-less input loses its user info too, and
    // empty input gives empty output.
    const Case cases[] = {
        {"https://chat.googleapis.com/v1/spaces/A/messages?key=K&token=T", "https://chat.googleapis.com/v1/spaces/A/messages"},
        {"http://user:pw@host:8080/p#frag", "http://host:8080/p"},
        {"http://a@b@host/", "http://host/"},
        {"https://host?x=1", "https://host"},
        {"https://host/path/@user?x", "https://host/path/@user"},
        {"user:pw@host/path?q", "host/path"},
        {"", ""},
    };
    // Each URL is shown with its failure, so a wrong case is easy to find.
    for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace tarnwick
