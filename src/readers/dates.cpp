/*
 * Reads RFC 2822 and Atom (RFC 3339) date-time text into DateTime values, and writes a DateTime
 * back in RFC 2822 form, without using the locale or the process time zone. A Scanner cursor walks
 * the text, and each parser collects what it reads into a Fields record. to_date_time checks the
 * ranges of those fields and turns them into an instant through days_from_civil and the parsed
 * offset. parse_atom_date hands any text that does not begin with a four-digit year and '-' to
 * parse_rfc2822. format_rfc2822 goes the other way: it shifts the instant to its own offset and
 * splits it with civil_from_days.
 */
#include "readers/dates.h"

#include <array>
#include <cstdio>

#include "common/sys.h"
#include "common/text.h"

namespace tarnwick {

namespace {

// Indexed from Monday, so index k matches the weekday arithmetic in format_rfc2822; find_name
// accepts the abbreviation or the full name at the same index.
constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                           "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> kMonthNames = {"January", "February", "March",     "April",
                                                          "May",     "June",     "July",      "August",
                                                          "September", "October", "November", "December"};

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must lie in 1..12 because kDays[m - 1] is read unchecked; to_date_time tests the month before
// it calls this.
unsigned days_in_month(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && is_leap(y)) ? 29 : kDays[m - 1];
}

// Rounds toward negative infinity where / truncates toward zero: floor_div(-1, 7) is 0 - 1 = -1,
// so the last second before the epoch falls on day -1, not day 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of days_from_civil (H. Hinnant's algorithm).
Civil civil_from_days(int64_t z) {
    // Counts from 0000-03-01 so that each year ends with February and its leap day; an era is 400
    // years of 146097 days. Trace z = 0: z becomes 719468, era 4, doe 135080, yoe 369, doy 306, mp
    // 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp is the month counted from March (0..11), and (153 * mp + 2) / 5 is the day of the
    // March-based year on which that month starts.
    const int64_t mp = (5 * doy + 2) / 153;
    const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next calendar year of the March-based one, hence the + (m
    // <= 2).
    return {yoe + era * 400 + (m <= 2), m, d};
}

// The fields of a date-time as written, before conversion to an instant.
struct Fields {
    int64_t year = 0;
    unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
    // Stays 0 when no zone is read, so such a date is taken as UTC.
    int offset_minutes = 0;
};

std::optional<DateTime> to_date_time(const Fields& f) {
    // A second of 60 passes at any hour and minute; only the flag records it.
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month)) return std::nullopt;
    if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
    const bool leap = f.second == 60;
    // A leap second is counted as its :59. The offset is then subtracted, so 08:05 written at
    // +0100 (offset 60) becomes 07:05 UTC.
    const int64_t local = days_from_civil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 + f.minute * 60 +
                          (leap ? 59 : f.second);
    return DateTime{local - int64_t{f.offset_minutes} * 60, f.offset_minutes, leap};
}

// A cursor over the text with the small readers both grammars share.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    bool done() const { return i_ >= s_.size(); }
    // Returns '\0' at the end, so comparisons there fail without a bounds check.
    char peek() const { return done() ? '\0' : s_[i_]; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }
    bool eat_any_of(std::string_view cs) {
        if (done() || cs.find(s_[i_]) == std::string_view::npos) return false;
        ++i_;
        return true;
    }
    // Skips blanks (folding white space); returns whether any were skipped.
    bool blanks() {
        size_t start = i_;
        while (!done() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
        return i_ > start;
    }
    // Reads between min and max digits; std::nullopt (cursor unmoved) otherwise.
    std::optional<unsigned> digits(size_t min, size_t max, size_t* count = nullptr) {
        size_t start = i_;
        unsigned v = 0;
        while (!done() && i_ - start < max && s_[i_] >= '0' && s_[i_] <= '9') v = v * 10 + (s_[i_++] - '0');
        size_t n = i_ - start;
        if (n < min) {
            i_ = start;
            return std::nullopt;
        }
        if (count) *count = n;
        return v;
    }
    size_t skip_digits() {
        size_t start = i_;
        while (!done() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ - start;
    }
    // Yields an empty view with the cursor unmoved when the next character is not an ASCII letter.
    std::string_view letters() {
        size_t start = i_;
        while (!done() && ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= 'A' && s_[i_] <= 'Z'))) ++i_;
        return s_.substr(start, i_ - start);
    }
    size_t pos() const { return i_; }
    void reset(size_t p) { i_ = p; }

private:
    std::string_view s_;
    size_t i_ = 0;
};

template <size_t N>
std::optional<unsigned> find_name(std::string_view word, const std::array<std::string_view, N>& abbrev,
                                  const std::array<std::string_view, N>& full) {
    // Returns the zero-based index; callers that read a month add 1 to it.
    for (size_t k = 0; k < N; ++k)
        if (ascii_iequals(word, abbrev[k]) || ascii_iequals(word, full[k])) return static_cast<unsigned>(k);
    return std::nullopt;
}

// "+hhmm", "-hh:mm" or "+hh"; std::nullopt when the offset is malformed.
std::optional<int> numeric_offset(Scanner& sc, bool allow_short) {
    // The sign is tested before eat_any_of consumes it. "+0530" and "+05:30" give 330; "+05" gives
    // 300 only when allow_short is set, and fails otherwise.
    const bool negative = sc.peek() == '-';
    if (!sc.eat_any_of("+-")) return std::nullopt;
    auto hh = sc.digits(2, 2);
    if (!hh) return std::nullopt;
    unsigned mm = 0;
    if (sc.eat(':')) {
        auto m = sc.digits(2, 2);
        if (!m) return std::nullopt;
        mm = *m;
    } else if (auto m = sc.digits(2, 2)) {
        mm = *m;
    } else if (!allow_short) {
        return std::nullopt;
    }
    // Digits are range-checked only after reading, so "-1260" fails on its 60 minutes.
    if (*hh > 23 || mm > 59) return std::nullopt;
    const int minutes = static_cast<int>(*hh * 60 + mm);
    return negative ? -minutes : minutes;
}

// Zone names of RFC 2822 section 4.3 (obs-zone).
std::optional<int> named_zone(std::string_view name) {
    struct Zone {
        std::string_view name;
        int minutes;
    };
    static constexpr Zone kZones[] = {{"UT", 0},        {"UTC", 0},       {"GMT", 0},       {"Z", 0},
                                      {"EST", -5 * 60}, {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60},
                                      {"MST", -7 * 60}, {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}};
    for (const auto& z : kZones)
        if (ascii_iequals(name, z.name)) return z.minutes;
    // "Any such time zone whose meaning is not known SHOULD be considered
    // equivalent to -0000" (RFC 2822 4.3), military letters included.
    if (!name.empty() && name.size() <= 5) return 0;
    return std::nullopt;
}

// hh:mm[:ss] with a one- or two-digit hour.
bool read_clock(Scanner& sc, Fields& f, bool seconds_optional = true) {
    // The hour range is left to to_date_time; second is reset so that a clock without seconds
    // reads as :00.
    auto h = sc.digits(1, 2);
    if (!h || !sc.eat(':')) return false;
    auto m = sc.digits(2, 2);
    if (!m) return false;
    f.hour = *h;
    f.minute = *m;
    f.second = 0;
    if (sc.eat(':')) {
        auto s = sc.digits(2, 2);
        if (!s) return false;
        f.second = *s;
    } else if (!seconds_optional) {
        return false;
    }
    return true;
}

}  // namespace

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Moves January and February into the previous year so that years start in March, as in
    // civil_from_days; 1970-01-01 gives era 4, doe 135080 and the result 0.
    y -= m <= 2;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::optional<DateTime> parse_rfc2822(std::string_view text) {
    Scanner sc(text);
    sc.blanks();
    Fields f;

    // [day-of-week ","]
    size_t mark = sc.pos();
    std::string_view word = sc.letters();
    if (!word.empty()) {
        // A leading word must be a weekday name or the whole text fails; the comma after it is
        // optional.
        if (!find_name(word, kWeekdays, kWeekdayNames)) return std::nullopt;
        sc.blanks();
        sc.eat(',');
        sc.blanks();
    } else {
        sc.reset(mark);
    }

    auto day = sc.digits(1, 2);
    if (!day) return std::nullopt;
    f.day = *day;
    // Each field must be followed by at least one blank, so "9Jan" fails.
    if (!sc.blanks()) return std::nullopt;

    auto month = find_name(sc.letters(), kMonths, kMonthNames);
    if (!month) return std::nullopt;
    f.month = *month + 1;
    if (!sc.blanks()) return std::nullopt;

    size_t year_digits = 0;
    auto year = sc.digits(2, 4, &year_digits);
    if (!year) return std::nullopt;
    f.year = *year;
    // "49" gives 2049 and "50" gives 1950; the three digits "104" give 2004.
    if (year_digits == 2) f.year += f.year < 50 ? 2000 : 1900;
    if (year_digits == 3) f.year += 1900;
    if (!sc.blanks()) return std::nullopt;

    if (!read_clock(sc, f)) return std::nullopt;
    if (!sc.blanks()) return std::nullopt;

    // A sign selects a full four-digit numeric offset, so the short "+01" fails here; otherwise
    // the letters must pass named_zone.
    if (sc.peek() == '+' || sc.peek() == '-') {
        auto off = numeric_offset(sc, false);
        if (!off) return std::nullopt;
        f.offset_minutes = *off;
    } else {
        auto off = named_zone(sc.letters());
        if (!off) return std::nullopt;
        f.offset_minutes = *off;
    }
    sc.blanks();
    // A trailing comment such as "(PST)" is CFWS in RFC 2822 3.2.3.
    if (sc.eat('(')) {
        while (!sc.done() && sc.peek() != ')') sc.reset(sc.pos() + 1);
        if (!sc.eat(')')) return std::nullopt;
        sc.blanks();
    }
    // Anything left over after the zone and an optional comment makes the date invalid.
    if (!sc.done()) return std::nullopt;
    return to_date_time(f);
}

std::optional<DateTime> parse_atom_date(std::string_view text) {
    Scanner sc(text);
    sc.blanks();
    Fields f;
    auto year = sc.digits(4, 4);
    // Text that does not start with a four-digit year and '-' is read again from its start as RFC
    // 2822.
    if (!year || !sc.eat('-')) return parse_rfc2822(text);
    f.year = *year;
    auto month = sc.digits(2, 2);
    if (!month || !sc.eat('-')) return std::nullopt;
    auto day = sc.digits(2, 2);
    if (!day) return std::nullopt;
    f.month = *month;
    f.day = *day;
    sc.blanks();
    if (sc.done()) return to_date_time(f);  // a date alone: midnight UTC

    // RFC 3339 5.6 allows 't' and, by its note, a space for 'T'.
    if (!sc.eat_any_of("Tt")) {
        // Without 'T', the character before the cursor must be a blank that blanks() skipped:
        // "2026-01-09 08:05" passes, but "2026-01-0908:05" fails.
        if (sc.pos() == 0 || (text[sc.pos() - 1] != ' ' && text[sc.pos() - 1] != '\t')) return std::nullopt;
    }
    if (!read_clock(sc, f)) return std::nullopt;
    if (f.hour > 23) return std::nullopt;
    if (sc.eat('.') || sc.eat(',')) {
        // Fractional seconds after '.' or ',' need at least one digit and are dropped, so
        // "08:05:00.5Z" reads as 08:05:00.
        if (sc.skip_digits() == 0) return std::nullopt;
    }
    sc.blanks();
    if (sc.eat_any_of("Zz")) {
        f.offset_minutes = 0;
    } else if (sc.peek() == '+' || sc.peek() == '-') {
        auto off = numeric_offset(sc, true);
        if (!off) return std::nullopt;
        f.offset_minutes = *off;
    } else if (!sc.done()) {
        std::string_view zone = sc.letters();
        if (!ascii_iequals(zone, "UTC") && !ascii_iequals(zone, "GMT")) return std::nullopt;
    }
    sc.blanks();
    if (!sc.done()) return std::nullopt;
    return to_date_time(f);
}

std::string format_rfc2822(const DateTime& dt) {
    // Shifts the instant to its own offset so the text shows the wall clock where it was written;
    // floor_div keeps times before 1970 on the right day.
    const int64_t local = dt.unix_seconds + int64_t{dt.offset_minutes} * 60;
    const int64_t days = floor_div(local, kSecondsPerDay);
    const int64_t secs = local - days * kSecondsPerDay;
    const Civil c = civil_from_days(days);
    // 1970-01-01 was a Thursday (index 3 from Monday).
    const int64_t weekday = ((days % 7) + 7 + 3) % 7;
    const int hour = static_cast<int>(secs / 3600);
    const int minute = static_cast<int>(secs / 60 % 60);
    // Second 60 comes back only when the flag is set and the stored second is :59.
    const int second = (dt.leap_second && secs % 60 == 59) ? 60 : static_cast<int>(secs % 60);
    const int off = dt.offset_minutes < 0 ? -dt.offset_minutes : dt.offset_minutes;

    char year[24];
    // Years 0..9999 are padded to four digits, so 99 is written as "0099".
    if (c.year >= 0 && c.year <= 9999)
        std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(c.year));
    else
        std::snprintf(year, sizeof year, "%lld", static_cast<long long>(c.year));
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.3s, %u %.3s %s %02d:%02d:%02d %c%02d%02d", kWeekdays[weekday].data(), c.day,
                  kMonths[c.month - 1].data(), year, hour, minute, second, dt.offset_minutes < 0 ? '-' : '+',
                  off / 60 % 100, off % 60);
    return buf;
}

}  // namespace tarnwick
