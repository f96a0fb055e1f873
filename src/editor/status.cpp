/*
 * Turns the service's status record into the answer of the status API. It parses the text,
 * requires an object holding a "service" object, and judges the last pass current or stale from
 * its end time and the poll interval. Each object in "feeds" becomes a row of scalars only, with
 * strings made valid UTF-8 and URL credentials masked; entries of other kinds are dropped. The
 * skip fields are kept only while the skip time is still after now.
 */
#include "editor/status.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "common/credentials.h"
#include "common/text.h"
#include "editor/json_tree.h"

namespace tarnwick::editor {

using json::Kind;
using json::Value;

namespace {

// Copied from each feed entry into its row in this order, after "url"; a key the entry lacks, or
// whose value is an object or array, becomes null.
constexpr std::string_view kFeedKeys[] = {"label",        "state_key",    "room",       "enabled",
                                          "paused_until", "last_attempt", "last_success", "last_error",
                                          "last_cause",   "fail_streak",  "pending"};

// Yields null unless object is a non-null object, so lookups can be chained through absent or
// wrongly typed members, as with "last_pass" and then "end" below.
const Value* member(const Value* object, std::string_view key) {
    return object != nullptr && object->kind == Kind::Object ? object->find(key) : nullptr;
}

// A scalar as the page may show it: strings made valid UTF-8 with the
// credentials of any URL in them masked (a state key is a feed's URL as
// written), containers left out.
Value scalar_or_null(const Value* v) {
    if (v == nullptr || v->kind == Kind::Object || v->kind == Kind::Array) return json_null();
    if (v->kind == Kind::String) return json_string(sanitize_utf8(mask_urls_in_text(v->text)));
    return *v;
}

// "2026-12-17T13:40:00Z" (fractions of a second allowed) as unix time.
std::optional<int64_t> rfc3339_utc(const Value* v) {
    if (v == nullptr || v->kind != Kind::String) return std::nullopt;
    std::tm tm{};
    char tail = 0;
    // The trailing %c must read 'Z' or '.', so a time with no zone or with an offset such as
    // +01:00 is refused; digits after the dot are never read, so the result keeps whole seconds.
    if (std::sscanf(v->text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &tail) != 7 ||
        (tail != 'Z' && tail != '.'))
        return std::nullopt;
    // struct tm counts years from 1900 and months from 0, and timegm reads the fields as UTC.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(::timegm(&tm));
}

Value answer(std::string_view record, std::string_view path) {
    Value out = json_object();
    add_member(out, "record", json_string(std::string(record)));
    add_member(out, "path", json_string(sanitize_utf8(path)));
    return out;
}

}  // namespace

json::Value health_view(const std::optional<std::string>& text, std::string_view path, int64_t now) {
    if (!text) return answer("absent", path);
    auto parsed = json::parse(*text);
    const Value* service = parsed ? member(&*parsed, "service") : nullptr;
    const Value* feeds = parsed ? member(&*parsed, "feeds") : nullptr;
    // A text that parses but is not an object, or lacks an object "service", gets a fixed message;
    // a parse failure carries the parser's own message instead.
    if (!parsed || parsed->kind != Kind::Object || service == nullptr || service->kind != Kind::Object) {
        Value out = answer("unreadable", path);
        add_member(out, "error",
                   json_string(parsed ? std::string("the record lacks its \"service\" object")
                                      : sanitize_utf8(parsed.error().message())));
        return out;
    }
    const Value* end = member(member(service, "last_pass"), "end");
    const Value* interval = member(service, "poll_interval_seconds");
    // Stays 0 when the interval is missing, is not an integer, or cannot be read by from_chars;
    // then any pass that ended before now counts as stale.
    int64_t interval_seconds = 0;
    if (interval != nullptr && interval->kind == Kind::Integer)
        std::from_chars(interval->text.data(), interval->text.data() + interval->text.size(), interval_seconds);
    std::optional<int64_t> ended = rfc3339_utc(end);
    // Example: interval 300, last pass ended at 1000; at now 1600 the gap is 600, not more than
    // 600, so current, and at 1601 stale. A missing or unreadable end is always stale.
    const bool stale = !ended || now - *ended > 2 * interval_seconds;

    Value out = answer(stale ? "stale" : "current", path);
    add_member(out, "last_pass_end", scalar_or_null(end));
    add_member(out, "poll_interval_seconds", scalar_or_null(interval));
    add_member(out, "feeds_file_error", scalar_or_null(member(member(service, "feeds_file"), "error")));
    Value list = json_array();
    if (feeds != nullptr && feeds->kind == Kind::Array) {
        for (const Value& f : feeds->items) {
            if (f.kind != Kind::Object) continue;
            Value row = json_object();
            const Value* url = f.find("url");
            add_member(row, "url", url != nullptr && url->kind == Kind::String
                                       ? json_string(sanitize_utf8(mask_url_credentials(url->text)))
                                       : json_null());
            for (std::string_view key : kFeedKeys) add_member(row, std::string(key), scalar_or_null(f.find(key)));
            // A wait the server asked for, while it lasts.
            const Value* until = f.find("skipped_until");
            // A missing or unreadable skipped_until reads as 0, which is not after now, so both
            // skip fields become null.
            const bool waiting = rfc3339_utc(until).value_or(0) > now;
            add_member(row, "skipped_until", waiting ? scalar_or_null(until) : json_null());
            add_member(row, "skip_reason", waiting ? scalar_or_null(f.find("skip_reason")) : json_null());
            list.items.push_back(std::move(row));
        }
    }
    add_member(out, "feeds", std::move(list));
    return out;
}

}  // namespace tarnwick::editor
