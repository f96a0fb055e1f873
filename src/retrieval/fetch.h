// Fetching feeds and pages through the HTTP client. Each fetch is a request
// (feed_request) and the reading of its answer (read_feed_answer,
// read_page_answer), so that a FetchWindow can send the request early and
// the answer be read when its feed's turn comes.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "http/http_client.h"
#include "readers/item.h"
#include "state/fetch_memo.h"

namespace tarnwick {

// What a server said about the version of a document it sent, for a
// conditional request next time. Empty fields were not given.
struct Validators {
    std::string etag;
    std::string last_modified;

    bool empty() const { return etag.empty() && last_modified.empty(); }
    bool operator==(const Validators&) const = default;
};

// The longest validator kept; real ones are tens of bytes.
inline constexpr size_t kMaxValidatorBytes = 1024;

// Whether a validator (an ETag or Last-Modified value) may be kept and sent
// back: non-empty, at most kMaxValidatorBytes, and nothing but visible ASCII
// and spaces (a date holds spaces). Anything else, a CR or LF above all,
// would go back verbatim into a request header and could split it at the
// server or a proxy.
bool is_usable_validator(std::string_view value);

// The GET of a feed or page: bodies of 400..599 answers are not read. With
// validators, the request is conditional (If-None-Match, If-Modified-Since);
// a validator that is not usable is left out.
HttpRequest fetch_request(const std::string& url, const Validators& validators = {});

// The usable validators an answer carries; the others are dropped, so the
// next request fetches the document in full.
Validators validators_of(const HttpResponse& response);

// A 304 answer (to a conditional request): the document has not changed.
bool not_modified(const HttpAnswer& answer);

// The earliest time the answer asks the next request of its URL not to come
// before: `Retry-After` (delta-seconds or an HTTP date) on a 429 or 503;
// `Cache-Control: max-age` less `Age`, else `Expires` (against `Date`, else
// now) less `Age`, on a 200 or 304. Never later than now + max_delay_secs.
// nullopt when the answer asks for nothing later than now; values that do
// not parse (negative, fractions, garbage, other date forms) are ignored.
std::optional<NotBefore> poll_delay(const HttpResponse& response, int64_t now, int64_t max_delay_secs);

// A 429 or 503 answer: the server asks to be left alone for a while.
bool rate_limited(const HttpAnswer& answer);

// A Unix time as "2026-01-09T08:05:00Z".
std::string format_utc(int64_t unix_seconds);

// The answer for a feed, parsed. A 304 here (the request was not
// conditional) fails as "fetching feed {url}". Errors: "fetching feed {url}",
// "feed {url} returned an error status", "reading feed body",
// "feed {url} body exceeds {n} MB", "parsing feed {url}".
Result<Channel> read_feed_answer(const std::string& url, HttpAnswer answer);

// The answer for a page, as text; a 304 fails as for a feed. Errors:
// "fetching page {url}",
// "page {url} returned an error status", "reading page body",
// "page {url} body exceeds {n} MB".
Result<std::string> read_page_answer(const std::string& url, HttpAnswer answer);

// GET url and parse it as a feed; the errors of read_feed_answer.
Result<Channel> fetch_feed(HttpClient& client, const std::string& url);

// GET url as text; the errors of read_page_answer.
Result<std::string> fetch_page_text(HttpClient& client, const std::string& url);

}  // namespace tarnwick
