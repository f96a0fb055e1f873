#include "compose/webhook.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <rapidjson/document.h>

#include "common/json_write.h"
#include "common/text.h"
#include "common/sys.h"
#include "readers/dates.h"
#include "readers/encoding.h"

namespace tarnwick {

namespace {

// Invalid UTF-8 would make the whole document invalid JSON, which the
// webhook rejects; such bytes go out as U+FFFD instead.
void append_text(std::string& out, std::string_view text) {
    if (is_valid_utf8(text))
        append_json_string(out, text);
    else
        append_json_string(out, sanitize_utf8(text));
}

// Unreserved characters (RFC 3986) stay; every other byte is %XX.
std::string percent_encoded(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Whether the query of url has a parameter called name.
bool has_query_parameter(std::string_view url, std::string_view name) {
    url = url.substr(0, url.find('#'));
    size_t q = url.find('?');
    if (q == std::string_view::npos) return false;
    std::string_view query = url.substr(q + 1);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (pair.substr(0, pair.find('=')) == name) return true;
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return false;
}

}  // namespace

std::string webhook_body(std::string_view text, std::string_view thread_key) {
    std::string body;
    body.reserve(text.size() + thread_key.size() + 40);
    body += "{\"text\":";
    append_text(body, text);
    if (!thread_key.empty()) {
        body += ",\"thread\":{\"threadKey\":";
        append_text(body, thread_key);
        body += '}';
    }
    body += '}';
    return body;
}

std::string webhook_post_url(const std::string& webhook_url, const PostOptions& options) {
    std::vector<std::pair<std::string_view, std::string>> added;
    if (!options.thread_key.empty() && !has_query_parameter(webhook_url, "messageReplyOption"))
        added.emplace_back("messageReplyOption", "REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD");
    if (!options.request_id.empty()) added.emplace_back("requestId", percent_encoded(options.request_id));
    if (added.empty()) return webhook_url;
    // Parameters go before any fragment.
    const size_t hash = webhook_url.find('#');
    std::string url = webhook_url.substr(0, hash);
    for (const auto& [name, value] : added) {
        if (url.find('?') == std::string::npos)
            url += '?';
        else if (url.back() != '?' && url.back() != '&')
            url += '&';
        url += name;
        url += '=';
        url += value;
    }
    if (hash != std::string::npos) url += webhook_url.substr(hash);
    return url;
}

std::string webhook_room(std::string_view url) {
    if (url.empty()) return {};
    std::string_view rest = url;
    if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    const size_t path_at = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
    if (size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    // spaces/{id}: the room, and nothing of the key or token.
    if (size_t at = path.find("/spaces/"); at != std::string_view::npos) {
        std::string_view id = path.substr(at + 8);
        id = id.substr(0, id.find('/'));
        if (!id.empty()) return "spaces/" + std::string(id);
    }
    // The host alone: no user info.
    if (size_t userinfo = authority.rfind('@'); userinfo != std::string_view::npos)
        authority.remove_prefix(userinfo + 1);
    return std::string(authority);
}

std::optional<int64_t> parse_retry_after(std::string_view value, int64_t now, int64_t max_secs) {
    value = trim_blanks(value);
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        int64_t secs = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
        // Too many digits to hold: as long as allowed.
        if (ec == std::errc::result_out_of_range) secs = max_secs;
        else if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
        return now + std::min(secs, max_secs);
    }
    std::optional<DateTime> date = parse_rfc2822(value);
    if (!date) return std::nullopt;
    return std::clamp(date->unix_seconds, now, now + max_secs);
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

namespace {

// The "name" member of a JSON answer, when it is a plain message name.
std::string message_name(std::string_view body, std::string_view webhook_url) {
    // A message answer is a few hundred bytes; anything far larger is no
    // message. Parsed without recursion: the answer is outside input.
    constexpr size_t kLargestAnswer = 1 << 20;
    if (body.size() > kLargestAnswer) return {};
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
    if (doc.HasParseError() || !doc.IsObject()) return {};
    auto it = doc.FindMember("name");
    if (it == doc.MemberEnd() || !it->value.IsString()) return {};
    std::string name(it->value.GetString(), it->value.GetStringLength());
    // Goes into a log line: one line, valid text, no credential.
    std::replace_if(name.begin(), name.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return redact_webhook_secrets(sanitize_utf8(name), webhook_url);
}

}  // namespace

PostOutcome post_to_webhook(HttpClient& client, const std::string& webhook_url, std::string_view text,
                            const PostOptions& options) {
    // The webhook URL carries its credentials in its query (and sometimes
    // its user info); the client's errors already leave those out, no text
    // written here names the URL, and an answer that echoes them has them
    // redacted. A redirect is never followed: curl would repeat a POST
    // answered by 301/302/303 as a GET, whose success would pass for a
    // delivery of a message that was never posted.
    // A success's body is read for the message name.
    HttpAnswer response = client.perform(HttpRequest{.method = HttpRequest::Method::Post,
                                                     .url = webhook_post_url(webhook_url, options),
                                                     .content_type = "application/json",
                                                     .body = webhook_body(text, options.thread_key),
                                                     .body_policy = BodyPolicy::Always,
                                                     .redirects = Redirects::Refuse});
    long status = 0;
    std::string body;
    std::optional<int64_t> retry_at;
    if (response) {
        status = response->status;
        if (status >= 200 && status <= 299) return Delivered{message_name(response->body, webhook_url)};
        body = redact_webhook_secrets(decode_body_text(response->body, response->content_type), webhook_url);
        if (status == 429) retry_at = parse_retry_after(response->retry_after, now_unix());
    } else if (response.error().stage == HttpStage::Body) {
        // The status is known but its body could not be read: the body is
        // taken as empty and the reading error dropped.
        status = response.error().status;
        if (status >= 200 && status <= 299) return Delivered{};
    } else {
        return Failed{response.error().error.context("posting to Google Chat webhook")};
    }
    if (status == 429) return RateLimited{std::move(body), retry_at};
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
