#include "compose/webhook.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "common/interrupt.h"
#include "common/sys.h"
#include "support/http_test_server.h"
#include "support/test_client.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

// What a test needs to know about an outcome, as one comparable value.
std::string describe(const PostOutcome& outcome) {
    if (std::holds_alternative<Delivered>(outcome)) return "delivered";
    if (auto* r = std::get_if<RateLimited>(&outcome)) return "rate limited: " + r->body;
    return "failed: " + std::get<Failed>(outcome).error.chain();
}

TEST(WebhookBody, IsACompactObjectWithTheTextAsAStandardJsonString) {
    struct Case {
        std::string name, text, want;
    };
    const Case cases[] = {
        {"plain", "Hello", R"({"text":"Hello"})"},
        {"empty", "", R"({"text":""})"},
        {"quotes and backslashes", R"(say "hi" \o/)", R"({"text":"say \"hi\" \\o/"})"},
        {"tabs and line feeds", "*Title*\n\tindented\r\n", R"({"text":"*Title*\n\tindented\r\n"})"},
        {"other control characters", std::string("a\x01\x1f" "b\0c", 6), R"({"text":"a\u0001\u001fb\u0000c"})"},
        {"non-ASCII as raw UTF-8", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x8E\x89 </script>",
         "{\"text\":\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x8E\x89 </script>\"}"},
        {"invalid UTF-8 as U+FFFD", "bad \xC3 byte", "{\"text\":\"bad \xEF\xBF\xBD byte\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(webhook_body(c.text), c.want) << c.name;
}

TEST(PostToWebhook, SendsTheBodyAsJsonWithTheClientsHeaders) {
    HttpTestServer server([](const TestRequest&) { return TestResponse{.status = 200, .body = "{}"}; });
    HttpClient client = testing::make_test_client();
    const std::string text = "*News*\n\"quoted\" \\ tab\there \xC3\xA9";
    PostOutcome outcome = post_to_webhook(client, server.url("/v1/spaces/AAA/messages?key=k1&token=t1"), text);
    EXPECT_EQ(describe(outcome), "delivered");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const TestRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/spaces/AAA/messages?key=k1&token=t1") << "the query goes out as given";
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "tarnwick/1.10.0");
    EXPECT_EQ(r.header("Sec-Fetch-Mode"), "navigate");
    EXPECT_EQ(r.body, "{\"text\":\"*News*\\n\\\"quoted\\\" \\\\ tab\\there \xC3\xA9\"}");
}

TEST(PostToWebhook, TheStatusDecidesTheOutcome) {
    // The path names the status; the query the body to answer with.
    HttpTestServer server([](const TestRequest& r) {
        TestResponse resp;
        resp.status = std::stoi(r.path.substr(1));
        if (r.target.find("?json") != std::string::npos) {
            resp.body = R"({"error": {"code": 400, "message": "Invalid JSON payload", "status": "INVALID_ARGUMENT"}})";
            resp.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
        } else if (r.target.find("?text") != std::string::npos) {
            resp.body = "quota exceeded";
        } else if (r.target.find("?latin1") != std::string::npos) {
            resp.body = "Fehler: \xFC";
            resp.headers = {{"Content-Type", "text/plain; charset=iso-8859-1"}};
        }
        return resp;
    });
    HttpClient client = testing::make_test_client();
    struct Case {
        std::string target, want;
    };
    const Case cases[] = {
        {"/200?text", "delivered"},
        {"/201?json", "delivered"},
        {"/204", "delivered"},
        {"/299", "delivered"},
        {"/429?text", "rate limited: quota exceeded"},
        {"/429", "rate limited: "},
        {"/400?json",
         R"(failed: Google Chat webhook returned 400 Bad Request: {"error": {"code": 400, "message": "Invalid JSON payload", "status": "INVALID_ARGUMENT"}})"},
        {"/500", "failed: Google Chat webhook returned 500 Internal Server Error: "},
        {"/403?latin1", "failed: Google Chat webhook returned 403 Forbidden: Fehler: \xC3\xBC"},
        {"/599?text", "failed: Google Chat webhook returned 599 <unknown status code>: quota exceeded"},
        {"/302", "failed: Google Chat webhook returned 302 Found: "},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(post_to_webhook(client, server.url(c.target), "x")), c.want) << c.target;
}

TEST(PostToWebhook, ARedirectIsAFailureAndIsNeverFollowed) {
    // Followed, a 301/302/303 turns the post into a GET whose 2xx would pass
    // for a delivery.
    HttpTestServer server([](const TestRequest& r) {
        if (r.path == "/elsewhere") return TestResponse{.status = 200, .body = "{}"};
        return TestResponse{.status = std::stoi(r.path.substr(1)), .headers = {{"Location", "/elsewhere"}}};
    });
    HttpClient client = testing::make_test_client();
    struct Case {
        int status;
        std::string want;
    };
    const Case cases[] = {
        {301, "failed: Google Chat webhook returned 301 Moved Permanently: "},
        {302, "failed: Google Chat webhook returned 302 Found: "},
        {303, "failed: Google Chat webhook returned 303 See Other: "},
        {307, "failed: Google Chat webhook returned 307 Temporary Redirect: "},
        {308, "failed: Google Chat webhook returned 308 Permanent Redirect: "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(post_to_webhook(client, server.url("/" + std::to_string(c.status)), "x")), c.want);
    EXPECT_EQ(server.hits("/elsewhere"), 0u);
}

TEST(PostToWebhook, AnswersThatEchoTheWebhookShowItsSecretsRedacted) {
    // Google's error documents quote the request, key and token included.
    HttpTestServer server([](const TestRequest& r) {
        std::string echo = "request http://" + r.header("Host") + r.target + " key=" +
                           r.target.substr(r.target.find("key=") + 4, 12) + " decoded token=TOK/en+=";
        return TestResponse{.status = std::stoi(r.path.substr(r.path.rfind('/') + 1)), .body = echo};
    });
    HttpClient client = testing::make_test_client();
    const std::string query = "?key=KEYsecret123&token=TOK%2Fen%2B%3D&x=1";
    for (int status : {400, 429, 500}) {
        std::string url = "http://hookuser:hookPASSWORD@127.0.0.1:" + std::to_string(server.port()) +
                          "/v1/spaces/S/" + std::to_string(status) + query;
        PostOutcome outcome = post_to_webhook(client, url, "x");
        std::string text = describe(outcome);
        for (std::string_view secret : {"KEYsecret123", "TOK%2Fen%2B%3D", "TOK/en+=", "hookPASSWORD", "hookuser"})
            EXPECT_EQ(text.find(secret), std::string::npos) << status << ": " << text;
        EXPECT_NE(text.find("key=[redacted]"), std::string::npos) << status << ": " << text;
        EXPECT_NE(text.find("decoded token=[redacted]"), std::string::npos) << status << ": " << text;
    }

    struct Case {
        std::string name, text, url, want;
    };
    const Case cases[] = {
        {"the whole URL", "see https://chat.example/v1/m?key=AAAA1&token=BBBB2 now",
         "https://chat.example/v1/m?key=AAAA1&token=BBBB2", "see [redacted] now"},
        {"values anywhere", "k=AAAA1 t=BBBB2 AAAA1", "https://chat.example/v1/m?key=AAAA1&token=BBBB2",
         "k=[redacted] t=[redacted] [redacted]"},
        {"user info and password", "u:pass1234 and pass1234", "https://u:pass1234@chat.example/m",
         "[redacted] and [redacted]"},
        {"no secrets in the URL", "plain text", "https://chat.example/v1/m", "plain text"},
        {"short values are no secret", "v=1 ok", "https://chat.example/v1/m?v=1", "v=1 ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_webhook_secrets(c.text, c.url), c.want) << c.name;
}

TEST(PostToWebhook, ASuccessIsKnownFromTheHeadAloneAndAnUnreadableBodyCountsAsEmpty) {
    HttpTestServer server([](const TestRequest& r) {
        if (r.path == "/stalled-200") {
            // The body never finishes: the message is in the room all the
            // same, so the post counts as delivered once the body is given up.
            return TestResponse{.status = 200, .body = "{\"name\": \"spaces/x\"}", .stall = 30s, .stall_after_bytes = 2};
        }
        std::string status = r.path.substr(1, 3);
        return TestResponse{.raw = "HTTP/1.1 " + status + " X\r\nContent-Length: 100\r\n\r\npartial"};
    });
    HttpClient client = testing::make_test_client(500ms);
    struct Case {
        std::string path, want;
    };
    const Case cases[] = {
        {"/stalled-200", "delivered"},
        {"/429-cut", "rate limited: "},
        {"/500-cut", "failed: Google Chat webhook returned 500 Internal Server Error: "},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(post_to_webhook(client, server.url(c.path), "x")), c.want) << c.path;
}

TEST(PostToWebhook, ARequestThatCannotBeMadeFailsUnderItsContext) {
    HttpTestServer server([](const TestRequest& r) {
        if (r.path == "/silent") return TestResponse{.no_answer = true};
        return TestResponse{};
    });
    HttpClient client = testing::make_test_client(300ms);
    const std::string cases[] = {
        server.url("/hook").substr(7),  // no scheme: nothing may be sent
        "ftp://127.0.0.1:" + std::to_string(server.port()) + "/hook",
        "http://" + testing::closed_port_address() + "/hook",
        server.url("/silent"),
        "",
    };
    for (const auto& url : cases) {
        PostOutcome outcome = post_to_webhook(client, url, "x");
        ASSERT_TRUE(std::holds_alternative<Failed>(outcome)) << url << ": " << describe(outcome);
        const Error& e = std::get<Failed>(outcome).error;
        EXPECT_EQ(e.message(), "posting to Google Chat webhook") << url;
        EXPECT_NE(e.cause(), nullptr) << url;
    }
    EXPECT_EQ(server.hits("/hook"), 0u);
}

TEST(PostToWebhook, NoErrorShowsTheWebhooksCredentials) {
    HttpTestServer server([](const TestRequest& r) {
        if (r.path.ends_with("/silent")) return TestResponse{.no_answer = true};
        if (r.path.ends_with("/echo")) return TestResponse{.status = 400, .body = "bad request"};
        return TestResponse{.status = 503};
    });
    HttpClient client = testing::make_test_client(300ms);
    const std::string credentials = "hookuser:hookPASSWORD@";
    const std::string query = "?key=KEYsecret123&token=TOKENsecret456";
    const std::string port = std::to_string(server.port());
    const std::string urls[] = {
        "http://" + credentials + testing::closed_port_address() + "/v1/spaces/S/messages" + query,
        "http://" + credentials + "127.0.0.1:" + port + "/v1/spaces/S/silent" + query,
        "http://" + credentials + "127.0.0.1:" + port + "/v1/spaces/S/messages" + query,
        "http://" + credentials + "127.0.0.1:" + port + "/v1/spaces/S/echo" + query,
        "https://" + credentials + "webhook.invalid/v1/spaces/S/messages" + query,
        credentials + "chat.example/v1/spaces/S/messages" + query,
    };
    for (const auto& url : urls) {
        PostOutcome outcome = post_to_webhook(client, url, "x");
        ASSERT_TRUE(std::holds_alternative<Failed>(outcome)) << url;
        for (const Error* e = &std::get<Failed>(outcome).error; e != nullptr; e = e->cause())
            for (std::string_view secret : {"hookuser", "hookPASSWORD", "KEYsecret123", "TOKENsecret456"})
                EXPECT_EQ(e->message().find(secret), std::string::npos) << e->message();
    }
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

TEST(PostToWebhook, SuccessivePostsReuseOneConnection) {
    HttpTestServer sink([](const TestRequest&) {
        TestResponse r;
        r.body = R"({"name": "spaces/x/messages/y"})";
        return r;
    });
    HttpClient client = testing::make_test_client();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(describe(post_to_webhook(client, sink.url("/hook"), "hi")), "delivered");
    EXPECT_EQ(sink.connections(), 1u);
}

TEST(PostToWebhook, CtrlCDoesNotCutAPostShort) {
    ASSERT_TRUE(install_interrupt_handler());
    reset_interrupt_for_tests();
    HttpTestServer sink([](const TestRequest&) {
        std::raise(SIGINT);
        return TestResponse{};
    });
    HttpClient client = testing::make_test_client();
    EXPECT_EQ(describe(post_to_webhook(client, sink.url("/hook"), "hi")), "delivered");
    EXPECT_TRUE(interrupt_requested());
    reset_interrupt_for_tests();
}

TEST(WebhookBody, AThreadKeyAddsTheThreadMemberAfterTheText) {
    EXPECT_EQ(webhook_body("Hi", ""), R"({"text":"Hi"})") << "no key: the plain body";
    EXPECT_EQ(webhook_body("Hi", "releases"), R"({"text":"Hi","thread":{"threadKey":"releases"}})");
    EXPECT_EQ(webhook_body("Hi", "a \"b\"\n"), R"({"text":"Hi","thread":{"threadKey":"a \"b\"\n"}})");
}

TEST(WebhookPostUrl, AddsOnlyWhatTheOptionsAskForAndKeepsTheOperatorsReplyOption) {
    const std::string reply = "messageReplyOption=REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD";
    struct Case {
        std::string name, url;
        PostOptions options;
        std::string want;
    };
    const Case cases[] = {
        {"nothing asked", "https://h/v1/spaces/S/messages?key=k&token=t", {}, "https://h/v1/spaces/S/messages?key=k&token=t"},
        {"thread", "https://h/m?key=k", {.thread_key = "x"}, "https://h/m?key=k&" + reply},
        {"thread, no query yet", "https://h/m", {.thread_key = "x"}, "https://h/m?" + reply},
        {"operator's reply option kept", "https://h/m?key=k&messageReplyOption=REPLY_MESSAGE_OR_FAIL",
         {.thread_key = "x"}, "https://h/m?key=k&messageReplyOption=REPLY_MESSAGE_OR_FAIL"},
        {"a parameter merely ending in the name is not it", "https://h/m?xmessageReplyOption=1", {.thread_key = "x"},
         "https://h/m?xmessageReplyOption=1&" + reply},
        {"request id", "https://h/m?key=k", {.request_id = "tw-abc"}, "https://h/m?key=k&requestId=tw-abc"},
        {"request id encoded", "https://h/m?key=k", {.request_id = "a b&c"}, "https://h/m?key=k&requestId=a%20b%26c"},
        {"both, before a fragment", "https://h/m?key=k#top", {.thread_key = "x", .request_id = "r"},
         "https://h/m?key=k&" + reply + "&requestId=r#top"},
        {"query ending in &", "https://h/m?key=k&", {.request_id = "r"}, "https://h/m?key=k&requestId=r"},
    };
    for (const auto& c : cases) EXPECT_EQ(webhook_post_url(c.url, c.options), c.want) << c.name;
}

TEST(WebhookRoom, IsTheSpaceOfTheUrlWithoutItsCredentials) {
    struct Case {
        std::string url, want;
    };
    const Case cases[] = {
        {"https://chat.googleapis.com/v1/spaces/AAAA/messages?key=k&token=t", "spaces/AAAA"},
        {"https://chat.googleapis.com/v1/spaces/AAAA/messages?key=other", "spaces/AAAA"},
        {"https://chat.googleapis.com/v1/spaces/BBBB/messages", "spaces/BBBB"},
        {"http://u:pw@127.0.0.1:8080/hook?key=secret", "127.0.0.1:8080"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(webhook_room(c.url), c.want) << c.url;
}

TEST(ParseRetryAfter, ReadsSecondsAndHttpDatesWithinAnHour) {
    const int64_t now = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
    struct Case {
        std::string value;
        std::optional<int64_t> want;
    };
    const Case cases[] = {
        {"30", now + 30},
        {" 0 ", now},
        {"7200", now + 3600},
        {"99999999999999999999999", now + 3600},
        {"Tue, 14 Nov 2023 22:14:20 GMT", now + 60},
        {"Tue, 14 Nov 2023 22:00:00 GMT", now},
        {"Wed, 15 Nov 2023 22:13:20 GMT", now + 3600},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value, now), c.want) << c.value;
}

TEST(PostToWebhook, WithOptionsSendsTheThreadAndRequestIdAndReadsTheMessageName) {
    HttpTestServer server([](const TestRequest&) {
        return TestResponse{.status = 200,
                            .headers = {{"Content-Type", "application/json"}},
                            .body = R"({"name": "spaces/S/messages/M1.M1", "text": "x", "thread": {"name": "spaces/S/threads/T"}})"};
    });
    HttpClient client = testing::make_test_client();
    PostOutcome outcome = post_to_webhook(client, server.url("/v1/spaces/S/messages?key=k"), "hi",
                                          PostOptions{.thread_key = "news", .request_id = "tw-1"});
    ASSERT_TRUE(std::holds_alternative<Delivered>(outcome));
    EXPECT_EQ(std::get<Delivered>(outcome).name, "spaces/S/messages/M1.M1");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target,
              "/v1/spaces/S/messages?key=k&messageReplyOption=REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD&requestId=tw-1");
    EXPECT_EQ(requests[0].body, R"({"text":"hi","thread":{"threadKey":"news"}})");
}

TEST(PostToWebhook, TheMessageNameIsTakenOnlyFromAJsonAnswerAndNeverShowsTheWebhooksSecrets) {
    struct Case {
        std::string name, body, want;
    };
    const Case cases[] = {
        {"no body", "", ""},
        {"not JSON", "ok", ""},
        {"name not a string", R"({"name": 5})", ""},
        {"an echoed token", R"({"name": "spaces/S/messages/TOKENsecret9"})", "spaces/S/messages/[redacted]"},
        {"line breaks", R"({"name": "a\nb"})", "a b"},
        {"nested half a million deep", std::string(500'000, '[') + std::string(500'000, ']'), ""},
    };
    for (const auto& c : cases) {
        HttpTestServer server([&](const TestRequest&) { return TestResponse{.status = 200, .body = c.body}; });
        HttpClient client = testing::make_test_client();
        PostOutcome outcome = post_to_webhook(client, server.url("/hook?token=TOKENsecret9"), "x");
        ASSERT_TRUE(std::holds_alternative<Delivered>(outcome)) << c.name;
        EXPECT_EQ(std::get<Delivered>(outcome).name, c.want) << c.name;
    }
}

TEST(PostToWebhook, ASuccessWhoseBodyBreaksOffIsStillDelivered) {
    // The message is in the room: reporting a failure would post it again.
    HttpTestServer server([](const TestRequest&) {
        return TestResponse{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"name\":"};
    });
    HttpClient client = testing::make_test_client();
    PostOutcome outcome = post_to_webhook(client, server.url("/hook"), "x");
    ASSERT_TRUE(std::holds_alternative<Delivered>(outcome)) << describe(outcome);
    EXPECT_EQ(std::get<Delivered>(outcome).name, "");
}

TEST(PostToWebhook, AQuotaAnswerCarriesItsRetryAfterTime) {
    HttpTestServer server([](const TestRequest& r) {
        if (r.path == "/secs") return TestResponse{.status = 429, .headers = {{"Retry-After", "120"}}};
        if (r.path == "/bad") return TestResponse{.status = 429, .headers = {{"Retry-After", "later"}}};
        return TestResponse{.status = 429};
    });
    HttpClient client = testing::make_test_client();
    const int64_t before = now_unix();
    PostOutcome secs = post_to_webhook(client, server.url("/secs"), "x");
    ASSERT_TRUE(std::holds_alternative<RateLimited>(secs));
    ASSERT_TRUE(std::get<RateLimited>(secs).retry_at.has_value());
    EXPECT_GE(*std::get<RateLimited>(secs).retry_at, before + 120);
    EXPECT_LE(*std::get<RateLimited>(secs).retry_at, now_unix() + 120);
    for (const char* path : {"/bad", "/none"}) {
        PostOutcome outcome = post_to_webhook(client, server.url(path), "x");
        ASSERT_TRUE(std::holds_alternative<RateLimited>(outcome)) << path;
        EXPECT_FALSE(std::get<RateLimited>(outcome).retry_at.has_value()) << path;
    }
}

}  // namespace
}  // namespace tarnwick
