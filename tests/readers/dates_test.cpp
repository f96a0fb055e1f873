/*
 * Checks the date helpers from readers/dates.h mostly through tables. Each parse case goes through
 * parse_rfc2822 or parse_atom_date and, when accepted, is written back by format_rfc2822, so one
 * string comparison covers both the fields read and the offset kept; a rejection is compared as
 * nullopt. Further tests pin the UTC instant and offset a parse yields, the formatter's output for
 * hand-built DateTime values, and days_from_civil at fixed points.
 */
#include "readers/dates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick {
namespace {

struct Case {
    const char* name;
    const char* input;
    std::optional<std::string> want;  // the date written back in RFC 2822 form; nullopt: rejected
};

// Maps a parse result onto the type of Case::want: no value stays nullopt, so acceptance and
// rejection are checked by the same comparison. Because the text goes through the formatter,
// inputs that differ only in spelling, such as day 09 against 9 or a full month name, compare
// equal once read.
std::optional<std::string> round_trip(std::optional<DateTime> dt) {
    if (!dt) return std::nullopt;
    return format_rfc2822(*dt);
}

// Accepted rows show the leniencies. The weekday may be missing, lack its comma, be spelled out or
// even be wrong, and the output weekday still follows the date. Two-digit years split at 50 (26
// gives 2026, 99 gives 1999), and a three-digit year gets 1900 added (103 gives 2003). Named zones
// map to fixed offsets, and an unknown name reads as +0000.
TEST(ParseRfc2822, ReadsTheFormsFeedsUse) {
    // Rejected rows bound the fields: a day of at most 31 that exists in its month, so 29 February
    // needs a leap year; an hour below 24; a minute below 60; a second of at most 60; offset
    // minutes below 60; a year of two to four digits; and nothing after the zone but a closed
    // comment.
    const Case cases[] = {
        {"canonical", "Fri, 09 Jan 2026 08:05:00 +0100", "Fri, 9 Jan 2026 08:05:00 +0100"},
        {"no weekday", "9 Jan 2026 08:05:00 +0100", "Fri, 9 Jan 2026 08:05:00 +0100"},
        {"weekday without comma", "Fri 9 Jan 2026 08:05:00 +0100", "Fri, 9 Jan 2026 08:05:00 +0100"},
        {"full weekday and month names", "Friday, 9 January 2026 08:05:00 +0100", "Fri, 9 Jan 2026 08:05:00 +0100"},
        {"weekday is not checked", "Mon, 9 Jan 2026 08:05:00 +0100", "Fri, 9 Jan 2026 08:05:00 +0100"},
        {"no seconds", "Fri, 9 Jan 2026 08:05 +0100", "Fri, 9 Jan 2026 08:05:00 +0100"},
        {"one-digit hour", "Fri, 9 Jan 2026 8:05:00 +0100", "Fri, 9 Jan 2026 08:05:00 +0100"},
        {"two-digit year 00-49", "Fri, 9 Jan 26 08:05:00 +0100", "Fri, 9 Jan 2026 08:05:00 +0100"},
        {"two-digit year 50-99", "Sat, 9 Jan 99 08:05:00 +0100", "Sat, 9 Jan 1999 08:05:00 +0100"},
        {"three-digit year (RFC 2822 4.3)", "9 Jan 103 08:05:00 +0000", "Thu, 9 Jan 2003 08:05:00 +0000"},
        {"GMT", "Tue, 10 Jun 2003 04:00:00 GMT", "Tue, 10 Jun 2003 04:00:00 +0000"},
        {"UT", "Tue, 10 Jun 2003 04:00:00 UT", "Tue, 10 Jun 2003 04:00:00 +0000"},
        {"Z", "Tue, 10 Jun 2003 04:00:00 Z", "Tue, 10 Jun 2003 04:00:00 +0000"},
        {"EST", "Tue, 10 Jun 2003 04:00:00 EST", "Tue, 10 Jun 2003 04:00:00 -0500"},
        {"EDT", "Tue, 10 Jun 2003 04:00:00 EDT", "Tue, 10 Jun 2003 04:00:00 -0400"},
        {"CST", "Tue, 10 Jun 2003 04:00:00 CST", "Tue, 10 Jun 2003 04:00:00 -0600"},
        {"CDT", "Tue, 10 Jun 2003 04:00:00 CDT", "Tue, 10 Jun 2003 04:00:00 -0500"},
        {"MST", "Tue, 10 Jun 2003 04:00:00 MST", "Tue, 10 Jun 2003 04:00:00 -0700"},
        {"MDT", "Tue, 10 Jun 2003 04:00:00 MDT", "Tue, 10 Jun 2003 04:00:00 -0600"},
        {"PST", "Tue, 10 Jun 2003 04:00:00 PST", "Tue, 10 Jun 2003 04:00:00 -0800"},
        {"PDT", "Tue, 10 Jun 2003 04:00:00 PDT", "Tue, 10 Jun 2003 04:00:00 -0700"},
        {"unknown zone name reads as -0000", "Tue, 10 Jun 2003 04:00:00 CEST", "Tue, 10 Jun 2003 04:00:00 +0000"},
        {"lower-case names", "tue, 10 jun 2003 04:00:00 gmt", "Tue, 10 Jun 2003 04:00:00 +0000"},
        {"upper-case names", "TUE, 10 JUN 2003 04:00:00 PDT", "Tue, 10 Jun 2003 04:00:00 -0700"},
        {"surrounding blanks and newlines", " \n\tTue, 10 Jun 2003 04:00:00 +0000 \r\n",
         "Tue, 10 Jun 2003 04:00:00 +0000"},
        {"runs of blanks between fields", "Tue,  10   Jun  2003  04:00:00  +0000", "Tue, 10 Jun 2003 04:00:00 +0000"},
        {"negative offset", "Sun, 1 Mar 2026 10:00:00 -0530", "Sun, 1 Mar 2026 10:00:00 -0530"},
        {"offset with colon", "Sun, 1 Mar 2026 10:00:00 +05:30", "Sun, 1 Mar 2026 10:00:00 +0530"},
        {"trailing zone comment", "Tue, 10 Jun 2003 04:00:00 -0700 (PDT)", "Tue, 10 Jun 2003 04:00:00 -0700"},
        {"leap day", "29 Feb 2024 12:00:00 +0000", "Thu, 29 Feb 2024 12:00:00 +0000"},
        {"leap second", "31 Dec 2016 23:59:60 +0000", "Sat, 31 Dec 2016 23:59:60 +0000"},
        {"epoch", "1 Jan 1970 00:00:00 +0000", "Thu, 1 Jan 1970 00:00:00 +0000"},
        {"year 0", "1 Jan 0000 00:00:00 +0000", "Sat, 1 Jan 0000 00:00:00 +0000"},
        {"year 9999", "31 Dec 9999 23:59:59 +0000", "Fri, 31 Dec 9999 23:59:59 +0000"},

        {"empty", "", std::nullopt},
        {"blank", "   ", std::nullopt},
        {"RFC 3339 text", "2003-06-10T04:00:00Z", std::nullopt},
        {"missing zone", "Tue, 10 Jun 2003 04:00:00", std::nullopt},
        {"not a weekday", "Foo, 10 Jun 2003 04:00:00 GMT", std::nullopt},
        {"not a month", "Tue, 10 Jux 2003 04:00:00 GMT", std::nullopt},
        {"day 32", "Tue, 32 Jan 2003 04:00:00 GMT", std::nullopt},
        {"29 February of a common year", "29 Feb 2023 04:00:00 GMT", std::nullopt},
        {"hour 24", "10 Jun 2003 24:00:00 GMT", std::nullopt},
        {"minute 60", "10 Jun 2003 04:60:00 GMT", std::nullopt},
        {"second 61", "10 Jun 2003 04:00:61 GMT", std::nullopt},
        {"offset minutes 60", "10 Jun 2003 04:00:00 +0160", std::nullopt},
        {"five-digit year", "10 Jun 20030 04:00:00 GMT", std::nullopt},
        {"one-digit year", "10 Jun 3 04:00:00 GMT", std::nullopt},
        {"trailing junk", "10 Jun 2003 04:00:00 GMT and more", std::nullopt},
        {"unclosed comment", "10 Jun 2003 04:00:00 GMT (PDT", std::nullopt},
        {"three-digit day", "100 Jun 2003 04:00:00 GMT", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(round_trip(parse_rfc2822(c.input)), c.want) << c.name;
}

// Looks inside DateTime instead of round-tripping. unix_seconds holds the instant in UTC, which is
// the written local time minus the offset, and offset_minutes keeps the zone as written so the
// formatter can show the same local time again.
TEST(ParseRfc2822, GivesTheInstantInUtcAndKeepsTheWrittenOffset) {
    auto dt = parse_rfc2822("Fri, 9 Jan 2026 08:05:00 +0100");
    ASSERT_TRUE(dt);
    // Worked: 1767942300 is 20462 days of 86400 seconds plus 25500 seconds, and 25500 seconds is 7
    // h 5 min. That is one hour before the written 08:05, because +0100 is 60 minutes east of UTC.
    EXPECT_EQ(dt->unix_seconds, 1767942300);  // 2026-01-09T07:05:00Z
    EXPECT_EQ(dt->offset_minutes, 60);

    auto est = parse_rfc2822("Tue, 10 Jun 2003 04:00:00 EST");
    ASSERT_TRUE(est);
    // EST is read as -0500: 1055235600 leaves 32400 seconds, or 9 h, past midnight UTC, five hours
    // after the written 04:00.
    EXPECT_EQ(est->unix_seconds, 1055235600);  // 2003-06-10T09:00:00Z
}

// Accepted rows show what parse_atom_date forgives. Fractional seconds are dropped, not rounded
// (02.25 shows as 02). An offset may lack its colon or its minutes, and a space may replace T. A
// missing offset reads as UTC, a date alone as midnight UTC, and RFC 2822 text is taken as well.
TEST(ParseAtomDate, ReadsRfc3339AndTheCommonDeviations) {
    // Rejected rows show where the reader stays strict: fields in range, a two-digit second, no
    // blanks around T, an offset hour below 24, at least one digit after a decimal point, and no
    // trailing characters.
    const Case cases[] = {
        {"RFC 3339 with offset", "2026-01-09T08:05:00+01:00", "Fri, 9 Jan 2026 08:05:00 +0100"},
        {"negative offset", "2026-03-01T10:00:00-05:00", "Sun, 1 Mar 2026 10:00:00 -0500"},
        {"Z", "2003-12-13T18:30:02Z", "Sat, 13 Dec 2003 18:30:02 +0000"},
        {"lower-case t and z", "2003-12-13t18:30:02z", "Sat, 13 Dec 2003 18:30:02 +0000"},
        {"fractional seconds", "2003-12-13T18:30:02.25Z", "Sat, 13 Dec 2003 18:30:02 +0000"},
        {"long fraction with offset", "2003-12-13T18:30:02.123456789+01:00", "Sat, 13 Dec 2003 18:30:02 +0100"},
        {"offset without colon", "2003-12-13T18:30:02+0100", "Sat, 13 Dec 2003 18:30:02 +0100"},
        {"offset hours only", "2003-12-13T18:30:02+01", "Sat, 13 Dec 2003 18:30:02 +0100"},
        {"space instead of T", "2003-12-13 18:30:02Z", "Sat, 13 Dec 2003 18:30:02 +0000"},
        {"no seconds", "2003-12-13T18:30Z", "Sat, 13 Dec 2003 18:30:00 +0000"},
        {"no offset reads as UTC", "2003-12-13T18:30:02", "Sat, 13 Dec 2003 18:30:02 +0000"},
        {"date alone", "2003-12-13", "Sat, 13 Dec 2003 00:00:00 +0000"},
        {"surrounding blanks", "\n  2003-12-13T18:30:02Z\n", "Sat, 13 Dec 2003 18:30:02 +0000"},
        {"RFC 2822 form", "Sat, 13 Dec 2003 18:30:02 GMT", "Sat, 13 Dec 2003 18:30:02 +0000"},
        {"leap second", "1990-12-31T15:59:60-08:00", "Mon, 31 Dec 1990 15:59:60 -0800"},
        {"offset -00:00", "2003-12-13T18:30:02-00:00", "Sat, 13 Dec 2003 18:30:02 +0000"},

        {"empty", "", std::nullopt},
        {"year only", "2003", std::nullopt},
        {"day 32", "2003-07-32T15:51:30-05:00", std::nullopt},
        {"hour 25", "2003-07-01T25:51:30-05:00", std::nullopt},
        {"month 13", "2003-13-01T05:51:30-05:00", std::nullopt},
        {"one-digit second", "2006-01-17T12:35:9+01:00", std::nullopt},
        {"blanks around T", "2003-07-01 T 01:55:07-05:00", std::nullopt},
        {"words", "insert updated date here", std::nullopt},
        {"offset hour 24", "2003-07-01T01:55:07+24:00", std::nullopt},
        {"fraction without digits", "2003-07-01T01:55:07.Z", std::nullopt},
        {"trailing junk", "2003-07-01T01:55:07Z!", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(round_trip(parse_atom_date(c.input)), c.want) << c.name;
}

// Feeds hand-built DateTime values straight to format_rfc2822, so the formatter is checked apart
// from any parser. The local fields come from unix_seconds plus offset_minutes times 60. The day
// is written without a leading zero, and the offset as a sign followed by two-digit hours and
// minutes.
TEST(FormatRfc2822, WritesEveryFieldInItsFixedForm) {
    struct FormatCase {
        const char* name;
        DateTime dt;
        const char* want;
    };
    // Worked: {0, -90} moves the epoch back 90 minutes to 22:30 of the day before and writes
    // -0130. {1767942300, 840} adds 14 hours to 07:05 UTC, giving 21:05 at +1400. 1483228799 is
    // 23:59:59 UTC, which the true flag shows as 23:59:60. 253402300800 is exactly 2932897 days,
    // the first second after year 9999.
    const FormatCase cases[] = {
        {"example from the Atom conversion", {1767942300, 60}, "Fri, 9 Jan 2026 08:05:00 +0100"},
        {"epoch", {0, 0}, "Thu, 1 Jan 1970 00:00:00 +0000"},
        {"negative offset crosses midnight backwards", {0, -90}, "Wed, 31 Dec 1969 22:30:00 -0130"},
        {"before the epoch", {-86400 * 365, 0}, "Wed, 1 Jan 1969 00:00:00 +0000"},
        {"two-digit day", {1767942300 + 86400 * 20, 0}, "Thu, 29 Jan 2026 07:05:00 +0000"},
        {"large offset", {1767942300, 14 * 60}, "Fri, 9 Jan 2026 21:05:00 +1400"},
        {"leap second shows as 60", {1483228799, 0, true}, "Sat, 31 Dec 2016 23:59:60 +0000"},
        {"year 10000 is written in full", {253402300800, 0}, "Sat, 1 Jan 10000 00:00:00 +0000"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc2822(c.dt), c.want) << c.name;
}

TEST(DaysFromCivil, AgreesWithKnownDates) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    // Worked: 1970 to 1999 is 30 years of 365 days plus 7 leap days, 10957 days in all; adding the
    // 31 days of January and the 29 of February gives 11017.
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    // The -1 on the line above shows the count runs on without a gap below zero; year 0 starts
    // 719528 days before the epoch.
    EXPECT_EQ(days_from_civil(0, 1, 1), -719528);
}

}  // namespace
}  // namespace tarnwick
