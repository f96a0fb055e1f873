#include "common/credentials.h"

#include <algorithm>
#include <array>

#include "common/text.h"

namespace tarnwick {

namespace {

constexpr std::string_view kMask = "***";

// A parameter whose name contains one of these words, in any case, holds a
// secret: services name their keys freely (feed_token, private_token,
// client_secret, X-Amz-Signature, X-Amz-Credential, sessionid, api-key), so
// a list of exact names always lags behind. A harmless name that happens to
// contain a word ("monkey") loses its value in logs, nothing more.
constexpr std::array<std::string_view, 10> kCredentialWords{
    "token", "secret", "key", "sig", "pass", "pwd", "auth", "credential", "session", "jwt",
};

bool contains_ignoring_case(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (size_t i = 0; i + word.size() <= text.size(); ++i)
        if (ascii_iequals(text.substr(i, word.size()), word)) return true;
    return false;
}

bool is_scheme_char(char c) {
    return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where a URL inside running text stops: characters that never stand
// unescaped in a URL (RFC 3986 section 2), white space and control bytes.
bool ends_url(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return true;
    switch (c) {
        case '"': case '<': case '>': case '`': case '{': case '}': case '|': case '\\': case '^': return true;
        default: return false;
    }
}

// Start of the scheme whose "://" sits at sep, or npos when the letters in
// front do not form one (a scheme starts with a letter).
size_t scheme_start(std::string_view text, size_t sep) {
    size_t s = sep;
    while (s > 0 && is_scheme_char(text[s - 1])) --s;
    while (s < sep && !is_ascii_letter(text[s])) ++s;
    return s < sep ? s : npos;
}

// Appends the query (without its '?') with credential values masked.
void append_masked_query(std::string& out, std::string_view query) {
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t end = query.find_first_of("&;", pos);
        if (end == npos) end = query.size();
        std::string_view param = query.substr(pos, end - pos);
        size_t eq = param.find('=');
        if (eq != npos && eq + 1 < param.size() && is_credential_parameter(param.substr(0, eq))) {
            out += param.substr(0, eq + 1);
            out += kMask;
        } else {
            // A value may itself be a URL ("?next=https://user:pass@...").
            out += mask_urls_in_text(param);
        }
        if (end == query.size()) break;
        out += query[end];
        pos = end + 1;
    }
}

// Appends url masked. auth is where its authority starts (just after
// "://"), or npos for a text without one.
void append_masked_url(std::string& out, std::string_view url, size_t auth) {
    size_t rest = 0;
    if (auth != npos) {
        size_t auth_end = url.find_first_of("/?#", auth);
        if (auth_end == npos) auth_end = url.size();
        std::string_view authority = url.substr(auth, auth_end - auth);
        // The whole user info goes: a user name alone is often the secret
        // itself ("https://TOKEN@host/feed").
        size_t at = authority.rfind('@');
        if (at != npos && at > 0) {
            out += url.substr(0, auth);
            out += kMask;
            rest = auth + at;
        }
    }
    size_t query = url.find_first_of("?#", rest);
    if (query == npos || url[query] == '#') {
        out += url.substr(rest);
        return;
    }
    size_t fragment = url.find('#', query);
    if (fragment == npos) fragment = url.size();
    out += url.substr(rest, query + 1 - rest);
    append_masked_query(out, url.substr(query + 1, fragment - query - 1));
    out += url.substr(fragment);
}

bool is_trailing_punctuation(char c) { return c == '.' || c == ',' || c == ':' || c == ';'; }

// Length of the URL that starts at text[start], its authority at auth.
size_t url_length(std::string_view text, size_t start, size_t auth) {
    size_t end = auth;
    while (end < text.size() && !ends_url(static_cast<unsigned char>(text[end]))) ++end;
    for (;;) {
        std::string_view url = text.substr(start, end - start);
        if (end > auth && is_trailing_punctuation(text[end - 1])) {
            --end;
            continue;
        }
        if (end > auth && text[end - 1] == ')') {
            size_t opens = 0, closes = 0;
            for (char c : url) {
                if (c == '(') ++opens;
                if (c == ')') ++closes;
            }
            if (closes > opens) {
                --end;
                continue;
            }
        }
        return end - start;
    }
}

}  // namespace

bool is_credential_parameter(std::string_view name) {
    for (std::string_view word : kCredentialWords)
        if (contains_ignoring_case(name, word)) return true;
    return false;
}

std::string mask_url_credentials(std::string_view url) {
    size_t sep = url.find("://");
    std::string out;
    out.reserve(url.size());
    if (sep != npos && scheme_start(url, sep) == 0) {
        append_masked_url(out, url, sep + 3);
        return out;
    }
    // Not a URL from its first byte (blanks in front, no scheme): mask any
    // URL inside, then the query as the request would see it.
    append_masked_url(out, mask_urls_in_text(url), npos);
    return out;
}

std::string mask_urls_in_text(std::string_view text) {
    size_t sep = text.find("://");
    if (sep == npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t done = 0;
    while (sep != npos) {
        size_t start = scheme_start(text, sep);
        if (start == npos || start < done) {
            sep = text.find("://", sep + 3);
            continue;
        }
        size_t length = url_length(text, start, sep + 3);
        out += text.substr(done, start - done);
        append_masked_url(out, text.substr(start, length), sep + 3 - start);
        done = start + length;
        sep = text.find("://", std::max(done, sep + 3));
    }
    out += text.substr(done);
    return out;
}

Error mask_error_credentials(const Error& error) {
    std::string message = mask_urls_in_text(error.message());
    if (error.cause() == nullptr) return Error(std::move(message));
    return Error(std::move(message), mask_error_credentials(*error.cause()));
}

}  // namespace tarnwick
