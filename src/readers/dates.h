// Date-times: RFC 2822 (RSS) reading and writing, Atom (RFC 3339) reading.
//
// Nothing here depends on the C locale or the process time zone. Every
// date read has a four-digit (or two-digit RFC 2822) year, so parsed years
// always lie in 0..9999.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct DateTime {
    int64_t unix_seconds;  // the instant, UTC (a leap second counts as its :59)
    int offset_minutes;    // the UTC offset as written in the source
    bool leap_second = false;  // written as second 60; unix_seconds is the :59 before it
};

// Reads the RFC 2822 forms real feeds use: optional weekday (not checked
// against the date), one- or two-digit day, English month names, two-,
// three- or four-digit years (RFC 2822 4.3: 00-49 -> 20xx, 50-99 -> 19xx,
// three digits + 1900), optional seconds, numeric offsets, and the zone
// names UT/GMT/UTC/Z and EST..PDT; other alphabetic zones read as -0000
// (RFC 2822 4.3). Names are case-insensitive, surrounding blanks ignored.
// std::nullopt when the text is not such a date or names an impossible one.
std::optional<DateTime> parse_rfc2822(std::string_view text);

// "Fri, 9 Jan 2026 08:05:00 +0100": the instant shown at its own offset.
// Years outside 0..9999 (never produced by the parsers here) are written
// in plain decimal with a '-' sign when negative.
std::string format_rfc2822(const DateTime& dt);

// Atom dates: RFC 3339 (lower-case 't'/'z', fractional seconds, which are
// dropped), and the common deviations: a space instead of 'T', an offset
// without colon or minutes, no offset (read as UTC), no seconds, a date
// alone (midnight UTC), and the RFC 2822 form. std::nullopt otherwise.
std::optional<DateTime> parse_atom_date(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date (no range check).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

}  // namespace tarnwick
