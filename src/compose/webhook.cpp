#include "compose/webhook.h"

#include "common/json_write.h"
#include "common/text.h"

namespace tarnwick {

std::string webhook_body(std::string_view text) {
    std::string body;
    body.reserve(text.size() + 12);
    body += "{\"text\":";
    // Invalid UTF-8 would make the whole document invalid JSON, which the
    // webhook rejects; such bytes go out as U+FFFD instead.
    if (is_valid_utf8(text))
        append_json_string(body, text);
    else
        append_json_string(body, sanitize_utf8(text));
    body += '}';
    return body;
}

PostOutcome post_to_webhook(HttpClient& client, const std::string& webhook_url, std::string_view text) {
    // The webhook URL carries its credentials in its query (and sometimes
    // its user info); the client's errors already leave those out, and no
    // text written here names the URL at all.
    auto response = client.post(webhook_url, "application/json", webhook_body(text), BodyPolicy::UnlessSuccess);
    long status = 0;
    std::string body;
    if (response) {
        status = response->status;
        if (status >= 200 && status <= 299) return Delivered{};
        body = decode_body_text(response->body, response->content_type);
    } else if (response.error().stage == HttpStage::Body) {
        // The status is known but its body could not be read: the body is
        // taken as empty and the reading error dropped.
        status = response.error().status;
    } else {
        return Failed{response.error().error.context("posting to Google Chat webhook")};
    }
    if (status == 429) return RateLimited{std::move(body)};
    std::string_view phrase = reason_phrase(status);
    return Failed{Error("Google Chat webhook returned " + std::to_string(status) + " " +
                        std::string(phrase.empty() ? "<unknown status code>" : phrase) + ": " + body)};
}

}  // namespace tarnwick
