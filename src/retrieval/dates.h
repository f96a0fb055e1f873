// Date-times: RFC 2822 (RSS) reading and writing, Atom (RFC 3339) reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct DateTime {
    int64_t unix_seconds;  // the instant, UTC
    int offset_minutes;    // the UTC offset as written in the source
};

// Reads the RFC 2822 forms real feeds use; std::nullopt when it cannot.
std::optional<DateTime> parse_rfc2822(std::string_view text);

// "Fri, 9 Jan 2026 08:05:00 +0100": the instant shown at its own offset.
std::string format_rfc2822(const DateTime& dt);

// Atom dates: RFC 3339 and the other common textual forms.
std::optional<DateTime> parse_atom_date(std::string_view text);

}  // namespace tarnwick
