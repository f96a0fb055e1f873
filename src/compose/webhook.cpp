#include "compose/webhook.h"

#include <algorithm>
#include <vector>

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

namespace {

// "%3D" and the like decoded; anything malformed stays as it is.
std::string percent_decoded(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// Pieces this short are no credential, and replacing them would blot
// ordinary words of the answer.
constexpr size_t kShortestSecret = 4;

}  // namespace

std::string redact_webhook_secrets(std::string_view text, std::string_view webhook_url) {
    std::vector<std::string> secrets{std::string(webhook_url)};
    std::string_view rest = webhook_url;
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        std::string_view query = rest.substr(q + 1);
        rest = rest.substr(0, q);
        while (!query.empty()) {
            size_t amp = query.find('&');
            std::string_view pair = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
            size_t eq = pair.find('=');
            if (eq == std::string_view::npos) continue;
            std::string_view value = pair.substr(eq + 1);
            secrets.emplace_back(value);
            secrets.push_back(percent_decoded(value));
        }
    }
    if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        std::string_view authority = rest.substr(scheme + 3);
        authority = authority.substr(0, authority.find('/'));
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            secrets.emplace_back(userinfo);
            size_t colon = userinfo.find(':');
            secrets.emplace_back(userinfo.substr(0, colon));
            if (colon != std::string_view::npos) secrets.emplace_back(userinfo.substr(colon + 1));
            secrets.push_back(percent_decoded(userinfo));
        }
    }
    // Longest first, so the whole URL goes before the pieces inside it.
    std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string out(text);
    for (const std::string& secret : secrets) {
        if (secret.size() < kShortestSecret) continue;
        for (size_t p = 0; (p = out.find(secret, p)) != std::string::npos;) {
            out.replace(p, secret.size(), "[redacted]");
            p += std::string_view("[redacted]").size();
        }
    }
    return out;
}

PostOutcome post_to_webhook(HttpClient& client, const std::string& webhook_url, std::string_view text) {
    // The webhook URL carries its credentials in its query (and sometimes
    // its user info); the client's errors already leave those out, no text
    // written here names the URL, and an answer that echoes them has them
    // redacted. A redirect is never followed: curl would repeat a POST
    // answered by 301/302/303 as a GET, whose success would pass for a
    // delivery of a message that was never posted.
    HttpAnswer response = client.perform(HttpRequest{.method = HttpRequest::Method::Post,
                                                     .url = webhook_url,
                                                     .content_type = "application/json",
                                                     .body = webhook_body(text),
                                                     .body_policy = BodyPolicy::UnlessSuccess,
                                                     .redirects = Redirects::Refuse});
    long status = 0;
    std::string body;
    if (response) {
        status = response->status;
        if (status >= 200 && status <= 299) return Delivered{};
        body = redact_webhook_secrets(decode_body_text(response->body, response->content_type), webhook_url);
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

std::string quota_detail(std::string_view body) {
    constexpr size_t kQuotaDetailChars = 80;
    std::string flat(body);
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    flat.resize(utf8_prefix_bytes(flat, kQuotaDetailChars));
    return sanitize_utf8(flat);
}

}  // namespace tarnwick
