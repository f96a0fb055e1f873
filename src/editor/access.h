// The editor's access rules: the listening address, the access token and
// how a request proves it holds the token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnwick::editor {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8087";

struct ListenAddress {
    std::string host;  // without brackets: "127.0.0.1", "::1", "localhost"
    uint16_t port = 0;  // 0: any free port
};

// "HOST:PORT" or "[V6]:PORT". Errors name the text.
Result<ListenAddress> parse_listen_address(std::string_view text);

// 127.0.0.0/8, ::1, ::ffff:127.x.y.z and the name "localhost".
bool is_loopback_host(std::string_view host);

// 32 bytes from the kernel's random source, as 64 hex digits.
Result<std::string> generate_token();

// A configured token must be usable in a cookie and a URL as it is:
// 16 to 256 characters from A-Z a-z 0-9 - . _ ~.
bool token_acceptable(std::string_view token);

// Compares in time that depends only on the lengths, so that response
// times do not reveal how much of a guess was right.
bool tokens_equal(std::string_view a, std::string_view b);

// The value of the cookie called name in a Cookie header, if any.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

}  // namespace tarnwick::editor
