// The one HTTP client of the process (libcurl underneath).
//
// No error produced here names a URL's query string or user info: webhook
// URLs carry their credentials there.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/version.h"

namespace tarnwick {

inline constexpr std::string_view kUserAgent = "tarnwick/" TARNWICK_VERSION;

struct HttpClientOptions {
    // Whole request, from sending until the body is read. Tests shorten it;
    // the service always uses 30 seconds.
    std::chrono::milliseconds timeout{30000};
    // The largest body kept, counted after gzip decoding (MAX_BODY_MB).
    uint64_t max_body_mb = 64;
    // The memory all bodies fetched ahead may hold together (MAX_BODIES_MB),
    // counted as allocated: see HttpClient::exempt.
    uint64_t max_bodies_mb = 128;
};

struct HttpResponse {
    long status = 0;
    // Headers of the final response.
    std::string content_type{};
    std::string etag{};
    std::string last_modified{};
    // What the server says about when to ask again, as received ("" when
    // absent): read by poll_delay.
    std::string retry_after{};
    std::string cache_control{};  // several headers joined by ", "
    std::string age{};
    std::string expires{};
    std::string date{};
    std::string body{};  // decoded from gzip; empty when not read
};

// Where a request failed: before the head of the final response arrived
// (name resolution, connection, TLS, timeout, too many redirects, a URL that
// is not http or https), or while its body was being read.
enum class HttpStage { Send, Body };

struct HttpError {
    HttpStage stage;
    Error error;
    long status = 0;  // Body only: the status of the response whose body failed
    // Body only: the transfer was stopped because the body grew past the
    // client's max_body_mb (the limit, in MB, or 0).
    uint64_t too_large_mb = 0;
    // Body only: the transfer was stopped because its body would have
    // passed the client's max_bodies_mb; sent again, awaited, it can pass.
    bool over_budget = false;
};

using HttpAnswer = std::expected<HttpResponse, HttpError>;

// Which bodies a request reads. A body that is not read is never waited
// for: the transfer is cut as soon as the status is known.
enum class BodyPolicy {
    Always,           // read every body
    UnlessErrorStatus,  // skip the body of a 400..599 answer
    OnlySuccess,      // read only the body of a 200..299 answer
    UnlessSuccess,    // skip the body of a 200..299 answer
};

enum class Redirects {
    Follow,  // at most 10 in a row; more is a Send failure
    Refuse,  // a 3xx is the final answer
};

// One request. GETs are cut short by Ctrl-C (interrupt_requested());
// a POST is left to finish within the timeout: cut after sending, it could
// reach its peer and still be reported as failed, then be repeated.
struct HttpRequest {
    enum class Method { Get, Post };
    Method method = Method::Get;
    std::string url;
    std::string content_type{};  // POST: the body's type
    std::string body{};          // POST: sent as given, even when empty
    BodyPolicy body_policy = BodyPolicy::Always;
    Redirects redirects = Redirects::Follow;
    // Sent besides the default headers ("If-None-Match" and the like).
    std::vector<std::pair<std::string, std::string>> headers{};

    bool operator==(const HttpRequest&) const = default;
};

// The one client: a libcurl multi handle with its connection cache, so
// keep-alive connections are reused by every request, and several requests
// can be in flight at once on the one service thread. Not thread-safe.
class HttpClient {
public:
    // The client with the service's user agent, default
    // headers, timeout, gzip, system root certificates and the proxies of
    // the environment as it is now: http_proxy (or HTTP_PROXY) for http,
    // https_proxy/HTTPS_PROXY for https, else all_proxy/ALL_PROXY, except
    // for the hosts of no_proxy/NO_PROXY (lower case wins over upper case).
    // Never changes the environment. Only http and https URLs are requested
    // or followed.
    static Result<HttpClient> create(const HttpClientOptions& options = {});

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    const HttpClientOptions& options() const;

    // Sends the request and waits for its answer. Transfers started with
    // start() progress meanwhile.
    HttpAnswer perform(const HttpRequest& request);

    HttpAnswer get(const std::string& url, BodyPolicy policy);
    HttpAnswer post(const std::string& url, std::string_view content_type, std::string_view body, BodyPolicy policy);

    // Transfers in flight, for FetchWindow. start() never blocks; a request
    // that cannot even be set up finishes at once with its error.
    //
    // The bodies of started transfers, in flight or finished and not yet
    // taken, share one budget of max_bodies_mb: a transfer whose body would
    // pass it is stopped with an over_budget error and its memory freed.
    // One awaited transfer is exempt (bounded by max_body_mb alone): the one
    // named by exempt(), by take() or by perform(). Bodies held stay within
    // max_bodies_mb, plus the one being awaited.
    using TransferId = uint64_t;
    TransferId start(const HttpRequest& request);
    bool finished(TransferId id) const;
    // Takes id's body out of the budget from now on.
    void exempt(TransferId id);
    // The memory the budget counts now, in bytes.
    uint64_t budgeted_body_bytes() const;
    // The answer of a finished transfer; the id is spent. Waits for it
    // first, exempt, when it is still in flight.
    HttpAnswer take(TransferId id);
    // Stops a transfer wherever it stands and forgets it; the id is spent.
    void cancel(TransferId id);
    // Lets the transfers in flight progress: returns once one of them
    // finished, or after at most max_wait.
    void run(std::chrono::milliseconds max_wait);

    // Waits d while the transfers in flight progress (the pacing between
    // posts). Returns true when it ended because of Ctrl-C.
    bool wait(std::chrono::milliseconds d);

private:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status code, or "" when there is none.
std::string_view reason_phrase(long status);

// The URL without user info, query or fragment, for error texts.
std::string redact_url(std::string_view url);

// The client's status error: "HTTP status client error (404 Not Found) for
// url ({redacted url})" (or "server error" for 5xx).
Error status_error(long status, std::string_view url);

}  // namespace tarnwick
