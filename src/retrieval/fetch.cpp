/*
 * Builds feed and page requests and interprets their answers. fetch_request adds If-None-Match and
 * If-Modified-Since from stored validators, and validators_of takes new ones from a response.
 * checked_answer turns transport failures, 4xx/5xx statuses and a 304 into errors whose text
 * carries the URL with credentials masked; read_feed_answer and read_page_answer then parse the
 * body as a feed or decode it as text. poll_delay derives the earliest next poll from Retry-After,
 * Cache-Control max-age, Expires, Date and Age, using saturating arithmetic so extreme header
 * values clamp instead of overflowing.
 */
#include "retrieval/fetch.h"

#include <time.h>

#include <algorithm>
#include <limits>

// The fetch operations over the one client.

#include "common/credentials.h"
#include "common/text.h"
#include "readers/dates.h"
#include "readers/encoding.h"
#include "readers/feed_parser.h"

namespace tarnwick {

namespace {

// The one mapping of a fetch's failures to their context messages; what is
// "feed" or "page".
Result<HttpResponse> checked_answer(std::string_view what, const std::string& request_url, HttpAnswer answer) {
    std::string kind(what);
    // Error texts reach logs and chat rooms: the URL's secrets stay out.
    const std::string url = mask_url_credentials(request_url);
    // A send failure names the masked URL, a body over the size limit reports its megabytes, and
    // any other read failure names only the kind.
    if (!answer) {
        HttpError& e = answer.error();
        if (e.stage == HttpStage::Send) return fail("fetching " + kind + " " + url, std::move(e.error));
        if (e.too_large_mb > 0)
            return fail(kind + " " + url + " body exceeds " + std::to_string(e.too_large_mb) + " MB", std::move(e.error));
        return fail("reading " + kind + " body", std::move(e.error));
    }
    // Any 4xx or 5xx status, 429 and 503 included, becomes an error here.
    if (answer->status >= 400 && answer->status <= 599)
        return fail(kind + " " + url + " returned an error status", status_error(answer->status, request_url));
    // A conditional request's 304 is taken before this; any other has no
    // body to read, and parsing its emptiness would only say so obscurely.
    if (answer->status == 304)
        return fail("fetching " + kind + " " + url,
                    Error("the server answered 304 Not Modified to an unconditional request"));
    return std::move(*answer);
}

}  // namespace

// A validator is unusable when empty, longer than kMaxValidatorBytes, or containing any byte
// outside printable ASCII 0x20–0x7E (control characters, CR/LF, DEL, non-ASCII). Unusable values
// are neither sent nor stored.
bool is_usable_validator(std::string_view value) {
    if (value.empty() || value.size() > kMaxValidatorBytes) return false;
    for (unsigned char c : value)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

HttpRequest fetch_request(const std::string& url, const Validators& validators) {
    // Bodies of error statuses are not read. Each validator is added only if usable, so an empty
    // one sends no header.
    HttpRequest request{.url = url, .body_policy = BodyPolicy::UnlessErrorStatus};
    if (is_usable_validator(validators.etag)) request.headers.emplace_back("If-None-Match", validators.etag);
    if (is_usable_validator(validators.last_modified))
        request.headers.emplace_back("If-Modified-Since", validators.last_modified);
    return request;
}

Validators validators_of(const HttpResponse& response) {
    Validators v;
    if (is_usable_validator(response.etag)) v.etag = response.etag;
    if (is_usable_validator(response.last_modified)) v.last_modified = response.last_modified;
    return v;
}

bool not_modified(const HttpAnswer& answer) { return answer && answer->status == 304; }

namespace {

// delta-seconds (RFC 9111 section 1.2.2): digits only; a value too large to
// hold counts as the largest one.
std::optional<int64_t> delta_seconds(std::string_view text) {
    text = trim_blanks(text);
    // One pair of surrounding quotes is tolerated, so "\"120\"" reads as 120. A sign, a fraction
    // or an empty value gives nullopt.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int64_t n = 0;
    for (char c : text) {
        // The bound (max - 9) / 10 guarantees n * 10 + 9 still fits, so a 20-digit value saturates
        // at INT64_MAX instead of wrapping.
        if (n > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::numeric_limits<int64_t>::max();
        n = n * 10 + (c - '0');
    }
    return n;
}

std::optional<int64_t> http_date(std::string_view text) {
    std::optional<DateTime> dt = parse_rfc2822(text);
    if (!dt) return std::nullopt;
    return dt->unix_seconds;
}

// The max-age directive of a Cache-Control value.
std::optional<int64_t> max_age_of(std::string_view value) {
    // Directives are split at commas, and those without '=' are skipped. Names compare
    // case-insensitively and the first max-age decides even when its value is not a number:
    // "no-cache, max-age=300" gives 300, "max-age=soon" gives nullopt.
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view directive = trim_blanks(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        size_t eq = directive.find('=');
        if (eq == std::string_view::npos) continue;
        if (!ascii_iequals(trim_blanks(directive.substr(0, eq)), "max-age")) continue;
        return delta_seconds(directive.substr(eq + 1));
    }
    return std::nullopt;
}

int64_t saturating_add(int64_t a, int64_t b) {
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
    if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
    return a + b;
}

}  // namespace

std::optional<NotBefore> poll_delay(const HttpResponse& r, int64_t now, int64_t max_delay_secs) {
    std::optional<int64_t> delay;
    WaitReason reason = WaitReason::MaxAge;
    // 429 and 503 read Retry-After as seconds or as a date. A date becomes a delay from now, e.g.
    // one 90 seconds ahead gives 90.
    if (r.status == 429 || r.status == 503) {
        reason = WaitReason::RetryAfter;
        if (std::optional<int64_t> secs = delta_seconds(r.retry_after))
            delay = secs;
        else if (std::optional<int64_t> at = http_date(r.retry_after))
            delay = saturating_add(*at, -now);
    } else if (r.status == 200 || r.status == 304) {
        // Time already spent in caches (Age, 0 when absent or unreadable) is subtracted, e.g.
        // max-age=300 with Age 100 gives 200. max-age takes precedence over Expires.
        const int64_t age = delta_seconds(r.age).value_or(0);
        if (std::optional<int64_t> max_age = max_age_of(r.cache_control)) {
            delay = saturating_add(*max_age, -age);
        } else if (!r.expires.empty()) {
            reason = WaitReason::Expires;
            // An Expires that is not a date means "already expired".
            std::optional<int64_t> expires = http_date(r.expires);
            // Expires counts from the server's Date, or from now when Date is absent or
            // unreadable.
            const int64_t date = http_date(r.date).value_or(now);
            delay = expires ? saturating_add(saturating_add(*expires, -date), -age) : 0;
        }
    }
    // Other statuses, or no usable header, give no wait.
    if (!delay) return std::nullopt;
    // The delay is capped at max_delay_secs, and a zero or negative result (a past date, a stale
    // answer) means no wait. For example, Retry-After 86400 with a cap of 3600 waits 3600 seconds.
    const int64_t bounded = std::min(*delay, max_delay_secs);
    if (bounded <= 0) return std::nullopt;
    return NotBefore{saturating_add(now, bounded), reason};
}

bool rate_limited(const HttpAnswer& answer) { return answer && (answer->status == 429 || answer->status == 503); }

std::string format_utc(int64_t unix_seconds) {
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm {};
    // Falls back to the bare number when the value cannot be turned into a calendar time or
    // formatted.
    if (gmtime_r(&t, &tm) == nullptr) return std::to_string(unix_seconds);
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return n == 0 ? std::to_string(unix_seconds) : std::string(buf, n);
}

Result<Channel> read_feed_answer(const std::string& url, HttpAnswer answer) {
    HttpResponse response = TRY(checked_answer("feed", url, std::move(answer)));
    // A parse failure gains a context naming the masked URL.
    return TRY_CTX(parse_feed(response.body), "parsing feed " + mask_url_credentials(url));
}

Result<std::string> read_page_answer(const std::string& url, HttpAnswer answer) {
    HttpResponse response = TRY(checked_answer("page", url, std::move(answer)));
    return decode_body_text(response.body, response.content_type);
}

Result<Channel> fetch_feed(HttpClient& client, const std::string& url) {
    return read_feed_answer(url, client.perform(fetch_request(url)));
}

Result<std::string> fetch_page_text(HttpClient& client, const std::string& url) {
    return read_page_answer(url, client.perform(fetch_request(url)));
}

}  // namespace tarnwick
