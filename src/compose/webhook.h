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

PostOutcome post_to_webhook(HttpClient& client, const std::string& webhook_url, std::string_view text);

}  // namespace tarnwick
