// tarnwick --status: the status record read back for a person.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <rapidjson/document.h>

#include "common/log.h"
#include "common/rapidjson_reader.h"
#include "common/sys.h"
#include "common/text.h"
#include "shell/status_record.h"

namespace rapidjson::internal {

// The document pushes values on the same fixed stack as the readers (see
// rapidjson_reader.h): reserving room never adds to a null pointer.
template <>
template <>
inline void Stack<tarnwick::JsonStackAllocator>::Reserve<GenericValue<UTF8<>, MemoryPoolAllocator<CrtAllocator>>>(
    size_t count) {
    using V = GenericValue<UTF8<>, MemoryPoolAllocator<CrtAllocator>>;
    // The bytes wanted are compared with the room left. With both pointers still null the room is
    // 0, so any positive count expands the stack first.
    if (RAPIDJSON_UNLIKELY(static_cast<std::ptrdiff_t>(sizeof(V) * count) > stackEnd_ - stackTop_)) Expand<V>(count);
}

}  // namespace rapidjson::internal

namespace tarnwick {

namespace {

using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, JsonStackAllocator>;
using Value = rapidjson::Value;

// Times as written by the service: "2026-12-17T13:40:00Z".
std::optional<int64_t> parse_time(const Value* v) {
    // A missing or non-string value gives nothing, the same as one that does not parse.
    if (v == nullptr || !v->IsString()) return std::nullopt;
    std::tm tm{};
    int y, mo, d, h, mi, s;
    // All six fields must be read and text after the Z is not checked. Fields are not
    // range-checked here: timegm normalises out-of-range ones.
    if (std::sscanf(v->GetString(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, matching the Z suffix, so the process's local time zone has
    // no effect.
    return static_cast<int64_t>(timegm(&tm));
}

// Null for a non-object or an absent name, so callers can chain lookups through a partial record
// and test once.
const Value* member(const Value& obj, const char* name) {
    if (!obj.IsObject()) return nullptr;
    auto it = obj.FindMember(name);
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

// A text of the record fit for a terminal: no control character acts.
std::string text_of(const Value* v) {
    // A missing or non-string value gives the empty text. Any newline left after
    // append_log_message becomes a space, so a cell stays on one table line.
    if (v == nullptr || !v->IsString()) return {};
    std::string out;
    append_log_message(out, std::string_view(v->GetString(), v->GetStringLength()));
    for (char& c : out)
        if (c == '\n') c = ' ';
    return out;
}

int64_t int_of(const Value* v) {
    if (v == nullptr) return 0;
    if (v->IsInt64()) return v->GetInt64();
    // Unsigned values above INT64_MAX are clamped to it; doubles and other types give 0.
    if (v->IsUint64()) return static_cast<int64_t>(std::min<uint64_t>(v->GetUint64(), INT64_MAX));
    return 0;
}

std::string age(std::optional<int64_t> t, int64_t now) {
    if (!t) return "never";
    const int64_t d = now - *t;
    // A time ahead of now, as with clock skew, reads as just now rather than as a negative age.
    if (d < 0) return "just now";
    if (d < 60) return "just now";
    if (d < 3600) return fmt::format("{} min ago", d / 60);
    // Hours up to two days: 7200 s gives "2 h ago", 47 h still shows in hours, and 172800 s gives
    // "2 days ago".
    if (d < 48 * 3600) return fmt::format("{} h ago", d / 3600);
    return fmt::format("{} days ago", d / 86400);
}

// "13:40 UTC", with the date when it is not now's day.
std::string clock(int64_t t, int64_t now) {
    auto tm_of = [](int64_t x) {
        std::time_t tt = static_cast<std::time_t>(x);
        std::tm tm{};
        gmtime_r(&tt, &tm);
        return tm;
    };
    const std::tm a = tm_of(t);
    const std::tm b = tm_of(now);
    // Same UTC year and day of the year: the time alone.
    if (a.tm_year == b.tm_year && a.tm_yday == b.tm_yday) return fmt::format("{:02}:{:02} UTC", a.tm_hour, a.tm_min);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", a.tm_year + 1900, a.tm_mon + 1, a.tm_mday, a.tm_hour,
                       a.tm_min);
}

struct Cell {
    std::string text;
    // The SGR parameter only, such as "31"; table wraps it in the escape sequence.
    const char* colour = nullptr;  // SGR code
};

// Columns padded to their widest cell (in characters); the last is not.
std::string table(const std::vector<std::vector<Cell>>& rows, bool colour) {
    std::vector<size_t> widths;
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i) widths.push_back(0);
            // Widths count UTF-8 characters, so "×" counts as one. Rows may differ in length, so
            // widths grows to the longest row.
            widths[i] = std::max(widths[i], utf8_length(row[i].text));
        }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            const Cell& c = row[i];
            // Escapes are added around the text only after widths are fixed, so their invisible
            // bytes never shift the padding.
            if (colour && c.colour != nullptr)
                line += fmt::format("\x1b[{}m{}\x1b[0m", c.colour, c.text);
            else
                line += c.text;
            // Each cell but the last is padded to its column width plus a two-space gap: "ok" in a
            // column 8 wide is followed by 8 spaces.
            if (i + 1 < row.size()) line.append(widths[i] - utf8_length(c.text) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + '\n';
    }
    return out;
}

constexpr const char* kGreen = "32";
constexpr const char* kRed = "31";
constexpr const char* kYellow = "33";
constexpr const char* kDim = "2";
constexpr const char* kBold = "1";

// The first matching case wins: disabled, paused, waiting, failing, pending, ok. Only an explicit
// false disables; a missing or non-boolean enabled counts as enabled.
Cell feed_state_cell(const Value& feed, int64_t now) {
    const Value* enabled = member(feed, "enabled");
    if (enabled != nullptr && enabled->IsBool() && !enabled->GetBool()) return {"disabled", kDim};
    if (std::optional<int64_t> until = parse_time(member(feed, "paused_until")); until && *until > now)
        return {"paused until " + clock(*until, now), kYellow};
    const int64_t streak = int_of(member(feed, "fail_streak"));
    // Left out by the last pass at its server's request: neither ok nor a
    // new failure; a streak it had stays as it was.
    if (std::optional<int64_t> until = parse_time(member(feed, "skipped_until")); until && *until > now) {
        std::string text = "waiting until " + clock(*until, now);
        if (const std::string reason = text_of(member(feed, "skip_reason")); !reason.empty())
            text += " (" + reason + ")";
        if (streak > 0) text += fmt::format(", failing ×{}", streak);
        // While waiting, a streak from earlier is kept in the text and turns the cell red.
        return {text, streak > 0 ? kRed : kYellow};
    }
    if (streak > 0) {
        std::string text = fmt::format("failing ×{}", streak);
        // The since part is added only when failing_since parses.
        if (std::optional<int64_t> since = parse_time(member(feed, "failing_since")))
            text += " since " + clock(*since, now);
        return {text, kRed};
    }
    if (const int64_t pending = int_of(member(feed, "pending")); pending > 0)
        return {fmt::format("pending {}", pending), kYellow};
    return {"ok", kGreen};
}

}  // namespace

bool status_stale(int64_t pass_end, int64_t poll_interval_secs, int64_t now) {
    // Stale after more than twice the poll interval. An interval below 1 is treated as 1, so a
    // missing one (0) makes anything over 2 s stale; with 300 s, an end 601 s ago is stale and 600
    // s ago is not.
    return now - pass_end > 2 * std::max<int64_t>(poll_interval_secs, 1);
}

Result<std::string> status_table(std::string_view record, int64_t now, bool colour) {
    Document doc;
    doc.Parse(record.data(), record.size());
    if (doc.HasParseError() || !doc.IsObject()) return fail("the status record is not valid JSON");
    const Value* service = member(doc, "service");
    if (service == nullptr || !service->IsObject()) return fail("the status record has no service part");

    std::string out;
    const Value* last = member(*service, "last_pass");
    // Without last_pass or a parsable end, the header line leaves out the last pass part.
    std::optional<int64_t> end = last != nullptr ? parse_time(member(*last, "end")) : std::nullopt;
    out += fmt::format("tarnwick {} (pid {})", text_of(member(*service, "version")), int_of(member(*service, "pid")));
    if (end) {
        double took = 0;
        // A missing or non-numeric duration shows as 0.0 s.
        if (const Value* d = member(*last, "duration_seconds"); d != nullptr && d->IsNumber()) took = d->GetDouble();
        out += fmt::format(", last pass ended {} ({}, took {:.1f} s)", clock(*end, now), age(end, now), took);
    }
    if (std::optional<int64_t> next = parse_time(member(*service, "next_pass")))
        out += ", next pass " + clock(*next, now);
    out += '\n';
    if (const Value* ff = member(*service, "feeds_file"); ff != nullptr) {
        const Value* loaded = member(*ff, "loaded");
        // Only an explicit false prints the invalid-file line; a missing or non-boolean loaded
        // prints nothing.
        if (loaded != nullptr && loaded->IsBool() && !loaded->GetBool()) {
            std::string line = "feeds file invalid";
            if (std::optional<int64_t> since = parse_time(member(*ff, "invalid_since")))
                line += " since " + clock(*since, now);
            line += ": " + text_of(member(*ff, "error"));
            if (const Value* l = member(*ff, "line"); l != nullptr && l->IsUint64())
                line += fmt::format(" (line {}, column {})", l->GetUint64(), int_of(member(*ff, "column")));
            out += (colour ? fmt::format("\x1b[{}m{}\x1b[0m", kRed, line) : line) + "; polling the previous list\n";
        }
    }

    std::vector<std::vector<Cell>> rows{{{"FEED", kBold}, {"STATE", kBold}, {"LAST SUCCESS", kBold},
                                         {"LAST FAILURE", kBold}}};
    if (const Value* feeds = member(doc, "feeds"); feeds != nullptr && feeds->IsArray()) {
        for (const Value& feed : feeds->GetArray()) {
            std::string failure = text_of(member(feed, "last_error"));
            const std::string cause = text_of(member(feed, "last_cause"));
            // The cause is appended only when present and different from the error, so it is not
            // shown twice.
            if (!cause.empty() && cause != failure) failure += ": " + cause;
            rows.push_back({{text_of(member(feed, "label"))},
                            feed_state_cell(feed, now),
                            {age(parse_time(member(feed, "last_success")), now)},
                            {failure}});
        }
    }
    out += '\n' + table(rows, colour);

    // The rooms table is printed only for a non-empty array.
    if (const Value* rooms = member(doc, "rooms"); rooms != nullptr && rooms->IsArray() && !rooms->Empty()) {
        std::vector<std::vector<Cell>> r{{{"ROOM", kBold},
                                          {"DELIVERED", kBold},
                                          {"FAILED", kBold},
                                          {"RATE LIMITED", kBold},
                                          {"LAST 429", kBold}}};
        for (const Value& room : rooms->GetArray()) {
            const int64_t failed = int_of(member(room, "failed"));
            const int64_t limited = int_of(member(room, "rate_limited"));
            std::optional<int64_t> last_429 = parse_time(member(room, "last_429"));
            r.push_back({{text_of(member(room, "room"))},
                         {fmt::format("{}", int_of(member(room, "delivered")))},
                         {fmt::format("{}", failed), failed > 0 ? kRed : nullptr},
                         {fmt::format("{}", limited), limited > 0 ? kYellow : nullptr},
                         {last_429 ? age(last_429, now) : "-"}});
        }
        out += "\nposts in the last pass:\n" + table(r, colour);
    }

    if (const Value* watch = member(doc, "watchlist"); watch != nullptr && watch->IsArray() && !watch->Empty()) {
        std::vector<std::vector<Cell>> r{{{"WATCHED SITE", kBold}, {"LAST CHECK", kBold}, {"RESULT", kBold}}};
        for (const Value& site : watch->GetArray())
            r.push_back({{text_of(member(site, "url"))},
                         {age(parse_time(member(site, "last_check")), now)},
                         {text_of(member(site, "result"))}});
        out += '\n' + table(r, colour);
    }
    return out;
}

int run_status(const Settings& settings, bool json) {
    // An empty STATUS_FILE means the record is switched off, not that it is missing.
    if (settings.status_file.empty()) {
        std::fputs("tarnwick: the status record is off (STATUS_FILE is empty)\n", stderr);
        return 1;
    }
    auto read = read_file_if_exists(settings.status_file);
    // A read error shows its chain; a file that does not exist gets the hint about a pass instead.
    if (!read || !*read) {
        std::fputs(fmt::format("tarnwick: no status record at {}{}\n", settings.status_file,
                               read ? std::string(" (has the service run a pass?)") : ": " + read.error().chain())
                       .c_str(),
                   stderr);
        return 1;
    }
    const std::string& record = **read;
    const int64_t now = now_unix();

    Document doc;
    doc.Parse(record.data(), record.size());
    std::optional<int64_t> end;
    int64_t interval = 0;
    if (!doc.HasParseError() && doc.IsObject())
        if (const Value* service = member(doc, "service")) {
            interval = int_of(member(*service, "poll_interval_seconds"));
            if (const Value* last = member(*service, "last_pass")) end = parse_time(member(*last, "end"));
        }
    // Both the table and --json output require a parsable record with a last pass end; anything
    // else is reported as not a status record.
    if (!end) {
        std::fputs(fmt::format("tarnwick: {} is not a status record\n", settings.status_file).c_str(), stderr);
        return 1;
    }

    if (json) {
        // --json writes the record bytes as read, unchanged.
        std::fwrite(record.data(), 1, record.size(), stdout);
    } else {
        const char* no_color = std::getenv("NO_COLOR");
        // Colour only when standard output is a terminal and NO_COLOR is unset or empty.
        const bool colour = isatty(STDOUT_FILENO) == 1 && (no_color == nullptr || *no_color == '\0');
        Result<std::string> text = status_table(record, now, colour);
        if (!text) {
            std::fputs(fmt::format("tarnwick: {}: {}\n", settings.status_file, text.error().message()).c_str(), stderr);
            return 1;
        }
        std::fputs(text->c_str(), stdout);
    }
    std::fflush(stdout);
    // Staleness is checked after the output is printed, so a stale record is still shown but the
    // exit status is 1.
    if (status_stale(*end, interval, now)) {
        std::fputs(fmt::format("tarnwick: the status record is stale: the last pass ended {} ({}), more than two "
                               "poll intervals ago; is the service running?\n",
                               clock(*end, now), age(end, now))
                       .c_str(),
                   stderr);
        return 1;
    }
    return 0;
}

}  // namespace tarnwick
