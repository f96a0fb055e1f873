/*
 * Parses and checks the editor's listening address, creates and vets access tokens, compares a
 * presented token with the expected one, and finds a named value in a Cookie header. The functions
 * keep no state and work only on their arguments; generate_token is the one that draws on the
 * kernel's random source.
 */
#include "editor/access.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>

#include "common/text.h"

namespace tarnwick::editor {

Result<ListenAddress> parse_listen_address(std::string_view text) {
    // The error repeats the whole input, so the message shows exactly what was configured.
    auto bad = [&] { return fail("EDITOR_LISTEN " + std::string(text) + " is not HOST:PORT"); };
    // Splitting at the last colon keeps an IPv6 address's own colons in the host: "[::1]:8087"
    // gives host "[::1]" and port "8087".
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    ListenAddress out;
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return bad();
        // One bracket comes off each end, so "[::1]" becomes "::1"; "[]" leaves an empty host,
        // which the next test refuses.
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return bad();  // a bare IPv6 address needs brackets
    }
    if (host.empty() || port.empty()) return bad();
    // Parsing into a uint16_t refuses values above 65535, and the end test refuses trailing text
    // such as "80x"; "0" passes and means any free port.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (ec != std::errc{} || end != port.data() + port.size()) return bad();
    out.host = host;
    return out;
}

bool is_loopback_host(std::string_view host) {
    if (ascii_lower(host) == "localhost") return true;
    std::string h(host);
    unsigned char v4[4];
    if (::inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;
    unsigned char v6[16];
    if (::inet_pton(AF_INET6, h.c_str(), v6) == 1) {
        static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(v6, v6 + 16, kLoopback)) return true;
        return std::equal(v6, v6 + 12, kMapped) && v6[12] == 127;
    }
    // Other names are never resolved: a host name other than "localhost" is refused even when it
    // would resolve to a loopback address.
    return false;
}

Result<std::string> generate_token() {
    unsigned char bytes[32];
    size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal; the loop asks
    // again for the rest and retries on EINTR, so the result is either all 32 bytes or an error.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("generating the access token", os_error(errno));
        }
        got += static_cast<size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    // Each byte becomes two lowercase hex digits, high nibble first: 0xA7 gives "a7". 32 bytes
    // therefore give 64 characters, inside token_acceptable's range.
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

bool token_acceptable(std::string_view token) {
    if (token.size() < 16 || token.size() > 256) return false;
    for (char c : token)
        if (!is_ascii_alnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != '~')
            return false;
    return true;
}

bool tokens_equal(std::string_view a, std::string_view b) {
    // The length is no secret: every token the editor accepts has a fixed one.
    if (a.size() != b.size()) return false;
    // volatile keeps the compiler from ending the loop at the first difference.
    volatile unsigned char diff = 0;
    // ORing the XOR of each byte pair leaves diff at zero only when every pair matches, and the
    // loop always runs the full length.
    for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        // Pairs are taken one at a time up to each ';'; the last pair has none, so header becomes
        // empty and the loop ends.
        size_t semi = header.find(';');
        std::string_view pair = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        size_t eq = pair.find('=');
        // A piece without '=' is skipped rather than ending the search.
        if (eq == std::string_view::npos) continue;
        std::string_view key = pair.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        // Names are compared exactly, case included, after trimming spaces; the first match wins,
        // so "a=1; a=2" gives "1".
        if (key != name) continue;
        std::string_view value = pair.substr(eq + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
        // The view points into the caller's header text and is valid only as long as that text is.
        return value;
    }
    return std::nullopt;
}

}  // namespace tarnwick::editor
