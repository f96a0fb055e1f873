#include "retrieval/http_client.h"

#include <curl/curl.h>
#include <libxml/parser.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "common/text.h"

namespace tarnwick {

namespace {

// Sent with every request unless the request sets the same header itself.
// "Expect:" switches off curl's "Expect: 100-continue" on larger POST
// bodies, which would cost a round trip (or a second's wait on servers
// that ignore it).
constexpr const char* kDefaultHeaders[][2] = {
    {"Accept", "application/rss+xml, application/xml;q=0.9, text/html;q=0.8, */*;q=0.7"},
    {"Accept-Language", "en-US,en;q=0.9"},
    {"Sec-Fetch-Dest", "document"},
    {"Sec-Fetch-Mode", "navigate"},
    {"Sec-Fetch-Site", "none"},
    {"Upgrade-Insecure-Requests", "1"},
};

struct CurlEasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

Result<void> append_header(CurlSlist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return fail("out of memory building request headers");
    (void)list.release();  // now owned through next
    list.reset(next);
    return {};
}

// RFC 3986 section 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
// Returns the length of the scheme when text starts with "scheme://", else 0.
size_t scheme_length(std::string_view text) {
    size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return 0;
    if (!((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return 0;
    for (size_t i = 1; i < sep; ++i) {
        char c = text[i];
        if (!is_ascii_alnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
    }
    return sep;
}

// libcurl's error texts name hosts rather than URLs, but some quote a URL
// or a proxy address whole. Every URL-looking token is redacted, and any
// credential of the request URL that still shows is blotted out.
std::string scrub(std::string_view text, std::string_view url) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t sep = text.find("://", i);
        if (sep == std::string_view::npos) break;
        size_t start = sep;
        while (start > i && (is_ascii_alnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                             text[start - 1] == '-' || text[start - 1] == '.'))
            --start;
        size_t end = text.find_first_of(" \t\r\n'\"`<>", sep);
        if (end == std::string_view::npos) end = text.size();
        out.append(text.substr(i, start - i));
        out += redact_url(text.substr(start, end - start));
        i = end;
    }
    out.append(text.substr(i));

    // The secrets of the request URL: its query, fragment and user info.
    std::vector<std::string_view> secrets;
    if (size_t q = url.find_first_of("?#"); q != std::string_view::npos) {
        secrets.push_back(url.substr(q + 1));
        url = url.substr(0, q);
    }
    size_t auth = scheme_length(url);
    auth = auth == 0 ? 0 : auth + 3;
    std::string_view authority = url.substr(auth, url.find('/', auth) - auth);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        secrets.push_back(userinfo);
        if (size_t colon = userinfo.find(':'); colon != std::string_view::npos)
            secrets.push_back(userinfo.substr(colon + 1));
    }
    for (std::string_view secret : secrets) {
        // Very short pieces would blot ordinary words; they can only
        // appear inside a URL token, which is redacted above.
        if (secret.size() < 4) continue;
        for (size_t p; (p = out.find(secret)) != std::string::npos;) out.replace(p, secret.size(), "***");
    }
    return out;
}

bool wants_body(BodyPolicy policy, long status) {
    switch (policy) {
        case BodyPolicy::Always: return true;
        case BodyPolicy::UnlessErrorStatus: return status < 400 || status > 599;
        case BodyPolicy::OnlySuccess: return status >= 200 && status <= 299;
        case BodyPolicy::UnlessSuccess: return status < 200 || status > 299;
    }
    return true;
}

// What the callbacks learn during one transfer.
struct Transfer {
    BodyPolicy policy = BodyPolicy::Always;
    long status = 0;               // of the response whose head is being read
    bool has_location = false;     // that head carries a non-empty Location
    std::string content_type;      // that head's Content-Type
    bool final_head = false;       // the head of the final response is complete
    bool body_skipped = false;     // cut on purpose after the head
    bool discard = false;          // drain the body without keeping it
    size_t discarded = 0;
    std::string body;
};

// A short unwanted body of a success answer is drained rather than cut, so
// the connection stays open for the next request (a webhook answers every
// post with a small JSON document). Longer ones still end the transfer.
constexpr size_t kDrainLimit = 64 * 1024;

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// curl hands over one header line per call, for every response of the
// transfer: interim 1xx answers and followed redirects included. The final
// response is the first head that is neither (curl follows every 3xx that
// carries a non-empty Location).
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t.final_head) return n;  // trailers after a chunked body
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t.status = 0;
        t.has_location = false;
        t.content_type.clear();
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
                t.status = t.status * 10 + (line[i] - '0');
        }
        return n;
    }
    std::string_view trimmed = trim_ows(line);
    if (trimmed.empty()) {
        if (t.status < 200) return n;  // an interim answer; the real head follows
        if (t.status >= 300 && t.status <= 399 && t.has_location) return n;  // a redirect curl follows
        t.final_head = true;
        if (!wants_body(t.policy, t.status)) {
            t.body_skipped = true;
            if (t.policy == BodyPolicy::UnlessSuccess) {
                t.discard = true;
                return n;
            }
            return 0;  // ends the transfer: the body is not wanted
        }
        return n;
    }
    size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view name = trimmed.substr(0, colon);
    std::string_view value = trim_ows(trimmed.substr(colon + 1));
    if (ascii_iequals(name, "Location"))
        t.has_location = !value.empty();
    else if (ascii_iequals(name, "Content-Type"))
        t.content_type = std::string(value);
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t.discard) {
        t.discarded += n;
        return t.discarded > kDrainLimit ? 0 : n;
    }
    t.body.append(data, n);
    return n;
}

int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return interrupt_requested() ? 1 : 0; }

// libcurl reads http_proxy only in lower case for http URLs (a guard
// against "httpoxy", where a CGI program's HTTP_PROXY comes from a request
// header). This is no CGI program, and operators set HTTP_PROXY as often as
// http_proxy, so the upper-case form is honoured too; curl itself handles
// HTTPS_PROXY, ALL_PROXY and NO_PROXY in both cases.
void honour_upper_case_http_proxy() {
    const char* lower = std::getenv("http_proxy");
    const char* upper = std::getenv("HTTP_PROXY");
    if ((lower == nullptr || *lower == '\0') && upper != nullptr && *upper != '\0')
        ::setenv("http_proxy", upper, 1);
}

Result<void> global_init() {
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] {
        code = curl_global_init(CURL_GLOBAL_DEFAULT);
        xmlInitParser();
    });
    if (code != CURLE_OK)
        return fail("initialising the HTTP library", Error(curl_easy_strerror(code)));
    return {};
}

}  // namespace

struct HttpClient::Impl {
    HttpClientOptions options;
    CurlEasy handle;
    std::mutex mu;
    char error_buffer[CURL_ERROR_SIZE] = {};

    std::expected<HttpResponse, HttpError> perform(const std::string& url, const std::string* content_type,
                                                   std::string_view post_body, BodyPolicy policy);
};

namespace {

HttpError send_error(const std::string& url, Error cause) {
    return HttpError{HttpStage::Send,
                     Error("error sending request for url (" + redact_url(url) + ")", std::move(cause))};
}

}  // namespace

std::expected<HttpResponse, HttpError> HttpClient::Impl::perform(const std::string& url,
                                                                 const std::string* content_type,
                                                                 std::string_view post_body, BodyPolicy policy) {
    // Refuse anything but http and https before curl sees it: curl would
    // guess "http://" for an address without a scheme, and other schemes
    // (file://, ...) must never be read on behalf of a feed URL.
    size_t scheme = scheme_length(url);
    if (scheme == 0)
        return std::unexpected(send_error(url, Error("the address has no http:// or https:// scheme")));
    std::string scheme_name = ascii_lower(std::string_view(url).substr(0, scheme));
    if (scheme_name != "http" && scheme_name != "https")
        return std::unexpected(send_error(url, Error("the scheme " + scheme_name + " is not allowed, only http and https")));

    CURL* h = handle.get();
    // Reset keeps the connection cache, so keep-alive connections survive
    // from one request to the next.
    curl_easy_reset(h);
    error_buffer[0] = '\0';

    CurlSlist headers;
    for (const auto& [name, value] : kDefaultHeaders) {
        if (content_type != nullptr && ascii_iequals(name, "Content-Type")) continue;
        if (auto r = append_header(headers, std::string(name) + ": " + value); !r)
            return std::unexpected(send_error(url, r.error()));
    }
    if (content_type != nullptr) {
        if (auto r = append_header(headers, "Content-Type: " + *content_type); !r)
            return std::unexpected(send_error(url, r.error()));
    }
    if (auto r = append_header(headers, "Expect:"); !r) return std::unexpected(send_error(url, r.error()));

    Transfer t;
    t.policy = policy;
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK; };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_USERAGENT, kUserAgent.data());
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not a response head
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &t);
    if (content_type == nullptr) {
        // Ctrl-C cuts fetches short. A post is left to finish (within the
        // timeout): cut after sending, it could reach the room and still be
        // reported as failed, and then be posted again after a restart.
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    }
    if (content_type != nullptr) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body.size()));
        // Never a null pointer: curl would then read the body from stdin.
        set(CURLOPT_POSTFIELDS, post_body.empty() ? "" : post_body.data());
    }
    if (!ok) return std::unexpected(send_error(url, Error("the HTTP library refused a request setting")));

    CURLcode code = curl_easy_perform(h);
    if (code == CURLE_OK || ((code == CURLE_WRITE_ERROR || t.discard) && t.body_skipped)) {
        HttpResponse response;
        response.status = t.status;
        response.content_type = std::move(t.content_type);
        if (!t.body_skipped) response.body = std::move(t.body);
        return response;
    }

    std::string detail;
    if (code == CURLE_ABORTED_BY_CALLBACK)
        detail = "interrupted";
    else
        detail = scrub(error_buffer[0] != '\0' ? std::string_view(error_buffer) : curl_easy_strerror(code), url);
    if (!t.final_head) return std::unexpected(send_error(url, Error(std::move(detail))));
    std::string what = code == CURLE_BAD_CONTENT_ENCODING ? "error decoding response body"
                                                           : "error reading response body";
    return std::unexpected(HttpError{HttpStage::Body, Error(std::move(what), Error(std::move(detail))), t.status});
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(const HttpClientOptions& options) {
    TRY_CTX(global_init(), "building the HTTP client");
    honour_upper_case_http_proxy();
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->handle.reset(curl_easy_init());
    if (!impl->handle) return fail("building the HTTP client", Error("curl_easy_init failed"));
    return HttpClient(std::move(impl));
}

std::expected<HttpResponse, HttpError> HttpClient::get(const std::string& url, BodyPolicy policy) {
    std::lock_guard lock(impl_->mu);
    return impl_->perform(url, nullptr, {}, policy);
}

std::expected<HttpResponse, HttpError> HttpClient::post(const std::string& url, std::string_view content_type,
                                                        std::string_view body, BodyPolicy policy) {
    std::lock_guard lock(impl_->mu);
    std::string type(content_type);
    return impl_->perform(url, &type, body, policy);
}

std::string_view reason_phrase(long status) {
    // The IANA HTTP Status Code Registry (RFC 9110 section 15 and the RFCs
    // it cites).
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

std::string redact_url(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    size_t scheme = scheme_length(url);
    size_t auth = scheme == 0 ? 0 : scheme + 3;
    size_t auth_end = url.find('/', auth);
    std::string_view authority = url.substr(auth, auth_end == std::string_view::npos ? url.npos : auth_end - auth);
    std::string out(url.substr(0, auth));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out += authority;
    if (auth_end != std::string_view::npos) out += url.substr(auth_end);
    return out;
}

Error status_error(long status, std::string_view url) {
    std::string_view kind = status >= 400 && status <= 499   ? "client error"
                            : status >= 500 && status <= 599 ? "server error"
                                                             : "error";
    std::string_view phrase = reason_phrase(status);
    return Error("HTTP status " + std::string(kind) + " (" + std::to_string(status) + " " +
                 std::string(phrase.empty() ? "<unknown status code>" : phrase) + ") for url (" + redact_url(url) +
                 ")");
}

}  // namespace tarnwick
