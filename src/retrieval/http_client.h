// The one HTTP client of the process (libcurl underneath).
//
// No error produced here names a URL's query string or user info: webhook
// URLs carry their credentials there.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnwick {

inline constexpr std::string_view kUserAgent = "tarnwick/1.9.0";

struct HttpClientOptions {
    // Whole request, from sending until the body is read. Tests shorten it;
    // the service always uses 30 seconds.
    std::chrono::milliseconds timeout{30000};
};

struct HttpResponse {
    long status = 0;
    std::string content_type;  // the Content-Type header of the final response
    std::string body;          // decoded from gzip; empty when not read
};

// Where a request failed: before the head of the final response arrived
// (name resolution, connection, TLS, timeout, too many redirects, a URL that
// is not http or https), or while its body was being read.
enum class HttpStage { Send, Body };

struct HttpError {
    HttpStage stage;
    Error error;
    long status = 0;  // Body only: the status of the response whose body failed
};

// Which bodies a request reads. A body that is not read is never waited
// for: the transfer is cut as soon as the status is known.
enum class BodyPolicy {
    Always,           // read every body
    UnlessErrorStatus,  // skip the body of a 400..599 answer
    OnlySuccess,      // read only the body of a 200..299 answer
    UnlessSuccess,    // skip the body of a 200..299 answer
};

// One libcurl handle, reused for every request so that keep-alive
// connections are reused. Requests from several threads are serialised.
// A request is cut short (HttpStage of where it stood) once
// interrupt_requested() turns true.
class HttpClient {
public:
    // build_client: the client with the service's user agent, default
    // headers, timeout, redirects (at most 10), gzip, system root
    // certificates and the proxy variables (HTTP_PROXY is honoured in upper
    // case too, by copying it to http_proxy when that is unset). Only http
    // and https URLs are requested or followed.
    static Result<HttpClient> create(const HttpClientOptions& options = {});

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    std::expected<HttpResponse, HttpError> get(const std::string& url, BodyPolicy policy);
    std::expected<HttpResponse, HttpError> post(const std::string& url, std::string_view content_type,
                                                std::string_view body, BodyPolicy policy);

private:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

inline Result<HttpClient> build_client() { return HttpClient::create(); }

// The standard reason phrase of a status code, or "" when there is none.
std::string_view reason_phrase(long status);

// The URL without user info, query or fragment, for error texts.
std::string redact_url(std::string_view url);

// The client's status error: "HTTP status client error (404 Not Found) for
// url ({redacted url})" (or "server error" for 5xx).
Error status_error(long status, std::string_view url);

// Decodes a body as text: a byte-order mark decides (and is dropped), else
// the charset of content_type (WHATWG labels), else UTF-8. Invalid
// sequences become U+FFFD; never fails.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace tarnwick
