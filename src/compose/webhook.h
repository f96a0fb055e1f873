// Posting a message to a Google Chat incoming webhook.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "http/http_client.h"

namespace tarnwick {

struct Delivered {
    // The message name the room answered with ("spaces/…/messages/…"), or
    // empty when the answer carried none.
    std::string name{};
};
struct RateLimited {
    std::string body;
    // Unix time named by the answer's Retry-After (seconds or an HTTP
    // date), bounded by one hour from now; nullopt when absent or unreadable.
    std::optional<int64_t> retry_at{};
};
struct Failed {
    Error error;
};

// An outcome, not an error: callers act on each of the three.
using PostOutcome = std::variant<Delivered, RateLimited, Failed>;

// What a post asks of Google Chat beyond its text. Empty members add
// nothing: with neither, the request is the plain {"text":...} to the URL
// as given.
struct PostOptions {
    // The thread to post into: the body gains "thread":{"threadKey":...} and
    // the URL messageReplyOption=REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD
    // (unless it already names a messageReplyOption).
    std::string thread_key{};
    // Makes the create idempotent: the URL gains requestId=...
    std::string request_id{};
};

// The compact request body {"text":...}, with "thread" when thread_key is
// not empty.
std::string webhook_body(std::string_view text, std::string_view thread_key = {});

// The URL a post goes to: webhook_url with the query parameters options
// ask for appended (values percent-encoded where needed).
std::string webhook_post_url(const std::string& webhook_url, const PostOptions& options);

// The room a webhook posts to, with no credential: "spaces/{id}" for a
// Google Chat webhook (taken from the path), else the host (and port)
// alone. Empty for an empty webhook.
std::string webhook_room(std::string_view webhook_url);

// Retry-After as Unix time: delay seconds or an HTTP date, at most
// max_secs after now; nullopt when the value is neither.
std::optional<int64_t> parse_retry_after(std::string_view value, int64_t now, int64_t max_secs = 3600);

// Every occurrence in text of the webhook URL, of its query values and of
// its user info (also percent-decoded) replaced by "[redacted]": answers
// may echo the request, and the URL carries the webhook's credentials.
std::string redact_webhook_secrets(std::string_view text, std::string_view webhook_url);

// The quota answer's body as one short line, as the log shows it after
// "Google Chat quota reached (": newlines as spaces, at most 80 characters,
// valid UTF-8.
std::string quota_detail(std::string_view body);

// One POST of {"text":...}. Redirects are not followed: a 3xx is Failed.
// The texts of RateLimited and Failed, and the name of Delivered, never
// show the webhook's secrets. A success whose body cannot be read is still
// Delivered (without a name): the message is in the room.
PostOutcome post_to_webhook(HttpClient& client, const std::string& webhook_url, std::string_view text,
                            const PostOptions& options = {});

}  // namespace tarnwick
