// Posting a message to a Google Chat incoming webhook.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "retrieval/http_client.h"

namespace tarnwick {

struct Delivered {};
struct RateLimited {
    std::string body;
};
struct Failed {
    Error error;
};

// An outcome, not an error: callers act on each of the three.
using PostOutcome = std::variant<Delivered, RateLimited, Failed>;

// The compact request body {"text":...}.
std::string webhook_body(std::string_view text);

// Every occurrence in text of the webhook URL, of its query values and of
// its user info (also percent-decoded) replaced by "[redacted]": answers
// may echo the request, and the URL carries the webhook's credentials.
std::string redact_webhook_secrets(std::string_view text, std::string_view webhook_url);

// The quota answer's body as one short line, as the log shows it after
// "Google Chat quota reached (": newlines as spaces, at most 80 characters,
// valid UTF-8.
std::string quota_detail(std::string_view body);

// One POST of {"text":...}. Redirects are not followed: a 3xx is Failed.
// The texts of RateLimited and Failed never show the webhook's secrets.
PostOutcome post_to_webhook(HttpClient& client, const std::string& webhook_url, std::string_view text);

}  // namespace tarnwick
