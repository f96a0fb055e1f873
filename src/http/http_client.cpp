#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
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

constexpr uint64_t kMiB = 1024 * 1024;

// How long one round of the event loop may sleep: Ctrl-C is noticed within
// this time even when no transfer has anything to do.
constexpr std::chrono::milliseconds kPollSlice{100};

struct CurlEasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlMultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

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

// A short unwanted body of a success answer is drained rather than cut, so
// the connection stays open for the next request (a webhook answers every
// post with a small JSON document). Longer ones still end the transfer.
constexpr size_t kDrainLimit = 64 * 1024;

// The memory the bodies of all budgeted transfers hold together, counted
// as allocated (string capacity).
struct BodyBudget {
    uint64_t limit = 0;
    uint64_t used = 0;
};

// More Cache-Control text than any real answer carries; the rest is ignored.
constexpr size_t kMaxCacheControl = 4096;

// One request from set-up to answer: the request it was made from (its body
// and headers must outlive the transfer), its curl handle, and what the
// callbacks learn.
struct Transfer {
    HttpRequest request;
    CurlEasy handle;
    CurlSlist headers;
    char error_buffer[CURL_ERROR_SIZE] = {};
    uint64_t max_body = 0;

    long status = 0;               // of the response whose head is being read
    bool has_location = false;     // that head carries a non-empty Location
    std::string content_type;      // that head's Content-Type
    std::string etag;
    std::string last_modified;
    std::string retry_after;
    std::string cache_control;
    std::string age;
    std::string expires;
    std::string date;
    bool final_head = false;       // the head of the final response is complete
    bool body_skipped = false;     // cut on purpose after the head
    bool discard = false;          // drain the body without keeping it
    bool too_large = false;        // cut because the body passed max_body
    bool over_budget = false;      // cut because the body would pass the budget
    size_t discarded = 0;
    std::string body;
    BodyBudget* budget = nullptr;
    bool exempt = false;           // awaited: its body is outside the budget
    uint64_t counted = 0;          // what body adds to budget->used

    // Takes the body out of the budget (it stays where it is).
    void uncount() {
        budget->used -= counted;
        counted = 0;
    }
    // Counts the body's allocation as it is now, unless exempt.
    void recount() {
        uint64_t now = exempt ? 0 : body.capacity();
        budget->used = budget->used - counted + now;
        counted = now;
    }
    // Frees the body at once.
    void drop_body() {
        body = std::string();
        recount();
    }

    bool in_multi = false;
    bool done = false;
    CURLcode code = CURLE_OK;
    std::optional<HttpError> setup_error;  // refused before curl saw it
};

// A header line without its line break and surrounding blanks.
std::string_view header_line_content(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return trim_blanks(line);
}

// curl hands over one header line per call, for every response of the
// transfer: interim 1xx answers and followed redirects included. The final
// response is the first head that is neither (curl follows every 3xx that
// carries a non-empty Location, when the request lets it).
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t.final_head) return n;  // trailers after a chunked body
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t.status = 0;
        t.has_location = false;
        t.content_type.clear();
        t.etag.clear();
        t.last_modified.clear();
        t.retry_after.clear();
        t.cache_control.clear();
        t.age.clear();
        t.expires.clear();
        t.date.clear();
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
                t.status = t.status * 10 + (line[i] - '0');
        }
        return n;
    }
    std::string_view trimmed = header_line_content(line);
    if (trimmed.empty()) {
        if (t.status < 200) return n;  // an interim answer; the real head follows
        if (t.status >= 300 && t.status <= 399 && t.has_location && t.request.redirects == Redirects::Follow)
            return n;  // a redirect curl follows
        t.final_head = true;
        if (!wants_body(t.request.body_policy, t.status)) {
            t.body_skipped = true;
            if (t.request.body_policy == BodyPolicy::UnlessSuccess) {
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
    std::string_view value = trim_blanks(trimmed.substr(colon + 1));
    if (ascii_iequals(name, "Location"))
        t.has_location = !value.empty();
    else if (ascii_iequals(name, "Content-Type"))
        t.content_type = std::string(value);
    else if (ascii_iequals(name, "ETag"))
        t.etag = std::string(value);
    else if (ascii_iequals(name, "Last-Modified"))
        t.last_modified = std::string(value);
    else if (ascii_iequals(name, "Retry-After"))
        t.retry_after = std::string(value);
    else if (ascii_iequals(name, "Cache-Control")) {
        // A list header may come in several lines (RFC 9110 section 5.3);
        // a server that sends them without end is not followed far.
        if (t.cache_control.size() < kMaxCacheControl) {
            if (!t.cache_control.empty()) t.cache_control += ", ";
            t.cache_control += value;
        }
    } else if (ascii_iequals(name, "Age"))
        t.age = std::string(value);
    else if (ascii_iequals(name, "Expires"))
        t.expires = std::string(value);
    else if (ascii_iequals(name, "Date"))
        t.date = std::string(value);
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t.discard) {
        t.discarded += n;
        return t.discarded > kDrainLimit ? 0 : n;
    }
    // Counted after gzip decoding: a small compressed body may inflate
    // without end, and a server may never end its body at all.
    if (n > t.max_body - t.body.size()) {
        t.too_large = true;
        t.drop_body();
        return 0;
    }
    const uint64_t need = t.body.size() + n;
    if (need > t.body.capacity()) {
        // Grown here rather than by append, so the budget sees every
        // allocation before it happens.
        const uint64_t want = std::max<uint64_t>(need, std::min<uint64_t>(uint64_t{t.body.capacity()} * 2, t.max_body));
        if (!t.exempt && t.budget->used - t.counted + want > t.budget->limit) {
            t.over_budget = true;
            t.drop_body();
            return 0;
        }
        t.body.reserve(static_cast<size_t>(want));
        t.recount();
    }
    t.body.append(data, n);
    return n;
}

int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return interrupt_requested() ? 1 : 0; }

// The proxy settings of the environment, read once when the client is
// built. libcurl would read them itself on every request, but only the
// lower-case http_proxy (a guard against "httpoxy", where a CGI program's
// HTTP_PROXY comes from a request header). This is no CGI program, and
// operators set HTTP_PROXY as often as http_proxy, so both are honoured;
// setting them on each handle leaves the process environment alone.
struct ProxySettings {
    std::optional<std::string> http, https, all, no_proxy;
};

std::optional<std::string> env_either(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return std::string(v);
    }
    return std::nullopt;
}

ProxySettings read_proxy_environment() {
    ProxySettings p;
    p.http = env_either("http_proxy", "HTTP_PROXY");
    p.https = env_either("https_proxy", "HTTPS_PROXY");
    p.all = env_either("all_proxy", "ALL_PROXY");
    p.no_proxy = env_either("no_proxy", "NO_PROXY");
    return p;
}

Result<void> global_init() {
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (code != CURLE_OK)
        return fail("initialising the HTTP library", Error(curl_easy_strerror(code)));
    return {};
}

HttpError send_error(const std::string& url, Error cause) {
    return HttpError{HttpStage::Send,
                     Error("error sending request for url (" + redact_url(url) + ")", std::move(cause))};
}

// Refuses anything but http and https before curl sees it: curl would
// guess "http://" for an address without a scheme, and other schemes
// (file://, ...) must never be read on behalf of a feed URL. Returns the
// lower-case scheme.
std::expected<std::string, HttpError> checked_scheme(const std::string& url) {
    size_t scheme = scheme_length(url);
    if (scheme == 0) return std::unexpected(send_error(url, Error("the address has no http:// or https:// scheme")));
    std::string name = ascii_lower(std::string_view(url).substr(0, scheme));
    if (name != "http" && name != "https")
        return std::unexpected(send_error(url, Error("the scheme " + name + " is not allowed, only http and https")));
    return name;
}

// Sets up t.handle for t.request: every option the request needs, from a
// freshly reset handle.
Result<void> configure(Transfer& t, const HttpClientOptions& options, const ProxySettings& proxies,
                       std::string_view scheme) {
    const HttpRequest& req = t.request;
    const bool post = req.method == HttpRequest::Method::Post;
    for (const auto& [name, value] : kDefaultHeaders) {
        bool overridden = std::any_of(req.headers.begin(), req.headers.end(),
                                      [&](const auto& h) { return ascii_iequals(h.first, name); });
        if (!overridden) TRY(append_header(t.headers, std::string(name) + ": " + value));
    }
    for (const auto& [name, value] : req.headers) TRY(append_header(t.headers, name + ": " + value));
    if (post) TRY(append_header(t.headers, "Content-Type: " + req.content_type));
    TRY(append_header(t.headers, "Expect:"));

    CURL* h = t.handle.get();
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK; };
    set(CURLOPT_URL, req.url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_USERAGENT, kUserAgent.data());
    set(CURLOPT_HTTPHEADER, t.headers.get());
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    if (req.redirects == Redirects::Follow) {
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, 10L);
    } else {
        set(CURLOPT_FOLLOWLOCATION, 0L);
    }
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not a response head
    // The empty text means "no proxy", also against curl's own reading of
    // the environment.
    const std::optional<std::string>& proxy = scheme == "https" ? proxies.https : proxies.http;
    set(CURLOPT_PROXY, proxy ? proxy->c_str() : proxies.all ? proxies.all->c_str() : "");
    set(CURLOPT_NOPROXY, proxies.no_proxy ? proxies.no_proxy->c_str() : "");
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &t);
    if (!post) {
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    } else {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        // Never a null pointer: curl would then read the body from stdin.
        set(CURLOPT_POSTFIELDS, req.body.c_str());
    }
    if (!ok) return fail("the HTTP library refused a request setting");
    return {};
}

// curl refuses a header line (or a whole head) over CURL_MAX_HTTP_HEADER
// with the code of an allocation failure up to 8.5, with its own code since
// 8.6; either way its text says "Out of memory", which misleads. A real
// allocation failure while a head is read is not told apart.
bool is_header_overflow(CURLcode code) {
#if LIBCURL_VERSION_NUM >= 0x080600
    if (code == CURLE_TOO_LARGE) return true;
#endif
    return code == CURLE_OUT_OF_MEMORY;
}

// The answer of a finished transfer, from curl's result code and what the
// callbacks saw.
HttpAnswer classify(Transfer& t) {
    const std::string& url = t.request.url;
    CURLcode code = t.code;
    // A body skipped on purpose ends the transfer with a write error (or
    // in a discarded transfer, however it ended): the answer still stands.
    const bool skipped_on_purpose = (code == CURLE_WRITE_ERROR || t.discard) && t.body_skipped;
    const bool answered = code == CURLE_OK || skipped_on_purpose;
    if (answered) {
        HttpResponse response;
        response.status = t.status;
        response.content_type = std::move(t.content_type);
        response.etag = std::move(t.etag);
        response.last_modified = std::move(t.last_modified);
        response.retry_after = std::move(t.retry_after);
        response.cache_control = std::move(t.cache_control);
        response.age = std::move(t.age);
        response.expires = std::move(t.expires);
        response.date = std::move(t.date);
        if (!t.body_skipped) response.body = std::move(t.body);
        return response;
    }
    if (t.too_large) {
        uint64_t mb = t.max_body / kMiB;
        return std::unexpected(
            HttpError{HttpStage::Body, Error("the body passed " + std::to_string(mb) + " MB; transfer stopped"),
                      t.status, mb});
    }
    if (t.over_budget) {
        HttpError e{HttpStage::Body, Error("the bodies fetched ahead reached their memory budget; transfer stopped"),
                    t.status};
        e.over_budget = true;
        return std::unexpected(std::move(e));
    }

    std::string detail;
    if (code == CURLE_ABORTED_BY_CALLBACK)
        detail = "interrupted";
    else if (!t.final_head && is_header_overflow(code))
        detail = "the response header was too large (over curl's limit of " +
                 std::to_string(CURL_MAX_HTTP_HEADER / 1024) + " KB)";
    else
        detail = scrub(t.error_buffer[0] != '\0' ? std::string_view(t.error_buffer) : curl_easy_strerror(code), url);
    if (!t.final_head) return std::unexpected(send_error(url, Error(std::move(detail))));
    std::string what = code == CURLE_BAD_CONTENT_ENCODING ? "error decoding response body"
                                                           : "error reading response body";
    return std::unexpected(HttpError{HttpStage::Body, Error(std::move(what), Error(std::move(detail))), t.status});
}

}  // namespace

struct HttpClient::Impl {
    HttpClientOptions options;
    ProxySettings proxies;
    CurlMulti multi;
    std::vector<CurlEasy> idle;  // handles to reuse
    std::map<TransferId, std::unique_ptr<Transfer>> transfers;
    TransferId next_id = 1;
    BodyBudget budget;

    TransferId start(const HttpRequest& request);
    void finish(Transfer& t, CURLcode code);
    // Takes the handle out of the multi handle, if it is in it.
    void leave_multi(Transfer& t);
    // Forgets the transfer's body and keeps its handle for reuse.
    void remove(Transfer& t);
    // One round: lets curl work, collects finished transfers, and sleeps
    // at most max_wait when none finished.
    void step(std::chrono::milliseconds max_wait);
};

HttpClient::TransferId HttpClient::Impl::start(const HttpRequest& request) {
    TransferId id = next_id++;
    auto t = std::make_unique<Transfer>();
    t->request = request;
    t->max_body = options.max_body_mb * kMiB;
    t->budget = &budget;
    Transfer& ref = *t;
    transfers.emplace(id, std::move(t));

    auto scheme = checked_scheme(ref.request.url);
    if (!scheme) {
        ref.setup_error = std::move(scheme).error();
        ref.done = true;
        return id;
    }
    if (!idle.empty()) {
        ref.handle = std::move(idle.back());
        idle.pop_back();
        // Reset keeps nothing of the last request; connections live in the
        // multi handle's cache.
        curl_easy_reset(ref.handle.get());
    } else {
        ref.handle.reset(curl_easy_init());
    }
    Result<void> set_up = ref.handle ? configure(ref, options, proxies, *scheme)
                                     : Result<void>(fail("curl_easy_init failed"));
    if (set_up && curl_multi_add_handle(multi.get(), ref.handle.get()) != CURLM_OK)
        set_up = fail("the HTTP library refused a transfer");
    if (!set_up) {
        ref.setup_error = send_error(ref.request.url, set_up.error());
        ref.done = true;
        return id;
    }
    ref.in_multi = true;
    return id;
}

void HttpClient::Impl::leave_multi(Transfer& t) {
    if (!t.in_multi) return;
    curl_multi_remove_handle(multi.get(), t.handle.get());
    t.in_multi = false;
}

void HttpClient::Impl::remove(Transfer& t) {
    t.drop_body();
    leave_multi(t);
    if (t.handle) idle.push_back(std::move(t.handle));
}

void HttpClient::Impl::finish(Transfer& t, CURLcode code) {
    t.code = code;
    t.done = true;
    // A body that waits to be taken gives back what its growth left spare.
    if (!t.exempt && t.body.capacity() > t.body.size() + t.body.size() / 4 + 4096) {
        t.body.shrink_to_fit();
        t.recount();
    }
    leave_multi(t);
}

void HttpClient::Impl::step(std::chrono::milliseconds max_wait) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    size_t finished = 0;
    auto collect = [&] {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            void* priv = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
            CURLcode code = msg->data.result;
            finish(*static_cast<Transfer*>(priv), code);
            ++finished;
        }
        // Ctrl-C ends every fetch at once, also one that curl would only
        // look at after its next network event.
        if (interrupt_requested()) {
            for (auto& [id, t] : transfers) {
                if (t->done || t->request.method == HttpRequest::Method::Post) continue;
                finish(*t, CURLE_ABORTED_BY_CALLBACK);
                ++finished;
            }
        }
    };
    collect();
    if (finished > 0) return;
    auto slice = std::min(max_wait, kPollSlice);
    if (running == 0) {
        // Nothing for curl to wait on; never spin.
        sleep_interruptible(slice);
        return;
    }
    if (slice.count() > 0) curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(slice.count()), nullptr);
    curl_multi_perform(multi.get(), &running);
    collect();
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() {
    if (!impl_) return;
    // Handles leave the multi handle before either is cleaned up.
    for (auto& [id, t] : impl_->transfers) impl_->remove(*t);
    impl_->transfers.clear();
    impl_->idle.clear();
}

Result<HttpClient> HttpClient::create(const HttpClientOptions& options) {
    TRY_CTX(global_init(), "building the HTTP client");
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->budget.limit = options.max_bodies_mb * kMiB;
    impl->proxies = read_proxy_environment();
    impl->multi.reset(curl_multi_init());
    if (!impl->multi) return fail("building the HTTP client", Error("curl_multi_init failed"));
    return HttpClient(std::move(impl));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

HttpClient::TransferId HttpClient::start(const HttpRequest& request) { return impl_->start(request); }

bool HttpClient::finished(TransferId id) const {
    auto it = impl_->transfers.find(id);
    return it == impl_->transfers.end() || it->second->done;
}

void HttpClient::exempt(TransferId id) {
    auto it = impl_->transfers.find(id);
    if (it == impl_->transfers.end()) return;
    it->second->exempt = true;
    it->second->uncount();
}

uint64_t HttpClient::budgeted_body_bytes() const { return impl_->budget.used; }

HttpAnswer HttpClient::take(TransferId id) {
    auto it = impl_->transfers.find(id);
    if (it == impl_->transfers.end())
        return std::unexpected(HttpError{HttpStage::Send, Error("no such transfer")});
    exempt(id);
    while (!it->second->done) impl_->step(kPollSlice);
    std::unique_ptr<Transfer> t = std::move(it->second);
    impl_->transfers.erase(it);
    HttpAnswer answer = t->setup_error ? HttpAnswer(std::unexpected(std::move(*t->setup_error))) : classify(*t);
    impl_->remove(*t);
    return answer;
}

void HttpClient::cancel(TransferId id) {
    auto it = impl_->transfers.find(id);
    if (it == impl_->transfers.end()) return;
    impl_->remove(*it->second);
    impl_->transfers.erase(it);
}

void HttpClient::run(std::chrono::milliseconds max_wait) { impl_->step(max_wait); }

bool HttpClient::wait(std::chrono::milliseconds d) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + d;
    for (;;) {
        if (interrupt_requested()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return false;
        bool active = std::any_of(impl_->transfers.begin(), impl_->transfers.end(),
                                  [](const auto& e) { return !e.second->done; });
        if (!active) return sleep_interruptible(left);
        impl_->step(std::min(left, kPollSlice));
    }
}

HttpAnswer HttpClient::perform(const HttpRequest& request) { return take(start(request)); }

HttpAnswer HttpClient::get(const std::string& url, BodyPolicy policy) {
    return perform(HttpRequest{.url = url, .body_policy = policy});
}

HttpAnswer HttpClient::post(const std::string& url, std::string_view content_type, std::string_view body,
                            BodyPolicy policy) {
    return perform(HttpRequest{.method = HttpRequest::Method::Post,
                               .url = url,
                               .content_type = std::string(content_type),
                               .body = std::string(body),
                               .body_policy = policy});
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
