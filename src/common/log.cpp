/*
 * Formats and writes the structured log. log_event checks an event against the process-wide
 * LoggerState and masks URLs in its field values. It then renders the event in one of three forms:
 * journal lines with a priority prefix, coloured lines, or plain timestamped lines. Each line goes
 * to standard output before the event reaches any observer. init_logging must run before
 * TARNWICK_LOG, colour and journal detection take effect; until then the defaults apply. The
 * message passes through append_log_message and field values through append_value, both built on
 * for_each_scalar, so control characters become escapes and invalid UTF-8 becomes U+FFFD.
 */
#include "common/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "common/credentials.h"
#include "common/text.h"

namespace tarnwick {

namespace {

// Shared by every log call. max_level is compared with the LogLevel integers, so the -1 set for
// "off" rejects every level. Before init_logging the defaults stand: Info, no colour, plain lines.
struct LoggerState {
    int max_level = static_cast<int>(LogLevel::Info);
    bool colour = false;
    bool journal = false;
    std::function<void(const LogEvent&)> observer;
};

// A function-local static, so the state exists on first use whatever the order of static
// initialisation.
LoggerState& logger() {
    static LoggerState state;
    return state;
}

// Names are padded to five characters so that the messages line up; the journal form trims the
// padding.
std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return " WARN";
        case LogLevel::Info: return " INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
    }
    return "";
}

std::string_view level_colour(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "\x1b[31m";
        case LogLevel::Warn: return "\x1b[33m";
        case LogLevel::Info: return "\x1b[32m";
        default: return "\x1b[35m";
    }
}

// Control characters are C0, DEL and C1 (U+0080..U+009F): a terminal acts
// on them (ESC starts a control sequence, CR rewrites the line, U+009B is a
// CSI of its own), so no text from outside may reach the log with them raw.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The escape written in place of a control character.
void append_escape(std::string& out, char32_t c) {
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\u{{{:02x}}}", static_cast<uint32_t>(c));
    }
}

// Calls f for each scalar of s, with its bytes as s holds them; a byte that
// is not valid UTF-8 comes as U+FFFD with the bytes of U+FFFD.
template <class F>
void for_each_scalar(std::string_view s, F f) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            f(static_cast<char32_t>(b), s.substr(i, 1));
            ++i;
            continue;
        }
        size_t start = i;
        char32_t c = decode_utf8(s, i);
        // ASCII bytes were passed on without decoding above. For an invalid sequence decode_utf8
        // advances one byte and returns U+FFFD, so its byte is swapped for U+FFFD's bytes. A
        // genuine U+FFFD in the text (EF BF BD) matches those bytes and passes through as is.
        bool replaced = c == 0xFFFD && s.substr(start, i - start) != "\xEF\xBF\xBD";
        f(c, replaced ? std::string_view("\xEF\xBF\xBD") : s.substr(start, i - start));
    }
}

// Fast-path check: true when every byte is printable ASCII, plus line feeds if allowed, so the
// text can be copied without decoding.
bool is_plain(std::string_view v, bool line_feeds_allowed) {
    for (unsigned char c : v)
        if (c >= 0x80 || (c < 0x20 && !(line_feeds_allowed && c == '\n')) || c == 0x7f) return false;
    return true;
}

bool needs_quotes(std::string_view v) {
    // An empty value is written as name="" and never as a bare name=.
    if (v.empty()) return true;
    bool quote = false;
    for_each_scalar(v, [&](char32_t c, std::string_view) {
        if (c == ' ' || c == '"' || c == '\\' || c == '=' || is_control(c)) quote = true;
    });
    return quote;
}

void append_value(std::string& out, std::string_view v) {
    // Unquoted values are copied directly when they are pure printable ASCII. Values holding
    // non-ASCII scalars go through for_each_scalar only so that invalid bytes become U+FFFD.
    if (!needs_quotes(v)) {
        if (is_plain(v, false)) {
            out += v;
            return;
        }
        for_each_scalar(v, [&](char32_t, std::string_view bytes) { out += bytes; });
        return;
    }
    // Example: the value a"b is written as "a\"b", and a value with a tab as "x\ty".
    out += '"';
    for_each_scalar(v, [&](char32_t c, std::string_view bytes) {
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (is_control(c))
            append_escape(out, c);
        else
            out += bytes;
    });
    out += '"';
}

}  // namespace

// Unlike a field value, the message is never quoted and keeps its line feeds; only the other
// control characters are escaped, so a CR becomes \r.
void append_log_message(std::string& out, std::string_view message) {
    if (is_plain(message, true)) {
        out += message;
        return;
    }
    for_each_scalar(message, [&](char32_t c, std::string_view bytes) {
        if (is_control(c) && c != '\n')
            append_escape(out, c);
        else
            out += bytes;
    });
}

namespace {

std::string timestamp_now() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, hence the corrections; the microseconds are the
    // remainder below the whole second.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// The numbers match the LogLevel values; -1 marks off and -2 a word that is not a level.
int level_from_word(std::string_view w) {
    if (w == "error") return 0;
    if (w == "warn") return 1;
    if (w == "info") return 2;
    if (w == "debug") return 3;
    if (w == "trace") return 4;
    if (w == "off") return -1;
    return -2;
}

}  // namespace

// When names repeat, the first field with that name is returned.
const std::string* LogEvent::field(std::string_view name) const {
    for (const auto& f : fields)
        if (f.name == name) return &f.value;
    return nullptr;
}

std::optional<LogLevel> parse_log_filter(std::string_view directives) {
    int level = static_cast<int>(LogLevel::Info);
    size_t pos = 0;
    // The loop runs while pos <= size, so an empty text or a trailing comma still yields one empty
    // entry, which is ignored as invalid. An entry like other=debug is not a level word after the
    // prefix check and is ignored too. Examples: "debug, tarnwick=WARN" gives Warn, and "info,off"
    // gives std::nullopt.
    while (pos <= directives.size()) {
        size_t comma = directives.find(',', pos);
        if (comma == std::string_view::npos) comma = directives.size();
        std::string entry = ascii_lower(trim_unicode_whitespace(directives.substr(pos, comma - pos)));
        std::string_view e = entry;
        if (e.starts_with("tarnwick=")) e.remove_prefix(9);
        int l = level_from_word(e);
        if (l != -2) level = l;
        pos = comma + 1;
    }
    if (level < 0) return std::nullopt;
    return static_cast<LogLevel>(level);
}

void init_logging() {
    const char* filter = std::getenv("TARNWICK_LOG");
    const std::optional<LogLevel> level = parse_log_filter(filter ? filter : "");
    // No level integer is at or below -1, so log_event and log_enabled reject everything when the
    // filter says off.
    logger().max_level = level ? static_cast<int>(*level) : -1;
    const char* no_color = std::getenv("NO_COLOR");
    logger().colour = isatty(STDOUT_FILENO) == 1 && (no_color == nullptr || *no_color == '\0');
    logger().journal = is_journal_stream(STDOUT_FILENO);
}

bool is_journal_stream(int fd) {
    const char* named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr) return false;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    char tail = 0;
    // The %c catches any text after the inode, in which case sscanf returns 3; only exactly
    // device:inode is accepted.
    if (std::sscanf(named, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // fd counts as the journal stream only when both its device and its inode match.
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

int syslog_priority(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return 3;
        case LogLevel::Warn: return 4;
        case LogLevel::Info: return 6;
        default: return 7;
    }
}

// Examples with priority 6: "a\nb" gives "<6>a\n<6>b", "a\n" gives "<6>a\n", and an empty text
// gives just "<6>".
std::string with_journal_priority(std::string_view text, int priority) {
    const std::string prefix = fmt::format("<{}>", priority);
    std::string out;
    out.reserve(text.size() + prefix.size());
    size_t pos = 0;
    for (;;) {
        size_t nl = text.find('\n', pos);
        out += prefix;
        if (nl == std::string_view::npos) {
            out += text.substr(pos);
            return out;
        }
        out += text.substr(pos, nl + 1 - pos);
        pos = nl + 1;
        // A trailing line break ends the text; it does not open a line.
        if (pos == text.size()) return out;
    }
}

namespace {

// Shared by the journal and plain forms, so the two differ only in what precedes " tarnwick: ".
void append_event(std::string& line, const LogEvent& event) {
    line += " tarnwick: ";
    append_log_message(line, event.message);
    for (const auto& f : event.fields) {
        line += ' ';
        line += f.name;
        line += '=';
        append_value(line, f.value);
    }
}

}  // namespace

std::string format_journal_line(const LogEvent& event) {
    // Trimming removes level_name's padding, so a journal line starts with, for example, INFO.
    std::string line(trim_unicode_whitespace(level_name(event.level)));
    append_event(line, event);
    return with_journal_priority(line, syslog_priority(event.level));
}

std::string format_log_line(const LogEvent& event, std::string_view timestamp) {
    std::string line;
    line.reserve(64 + event.message.size());
    line += timestamp;
    line += ' ';
    line += level_name(event.level);
    append_event(line, event);
    return line;
}

void log_event(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
    auto& state = logger();
    // The filter is applied before any copying or masking, so a suppressed event costs only this
    // comparison.
    if (static_cast<int>(level) > state.max_level) return;
    LogEvent event{level, std::string(message), std::vector<LogField>(fields)};
    // Every field value may hold a feed URL, directly or inside an error
    // text; the observer sees the same masked values as the log.
    for (LogField& f : event.fields) f.value = mask_urls_in_text(f.value);
    std::string line;
    if (state.journal) {
        line = format_journal_line(event);
    } else if (std::string ts = timestamp_now(); state.colour) {
        line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2mtarnwick:\x1b[0m ", ts, level_colour(level),
                           level_name(level));
        append_log_message(line, event.message);
        for (const auto& f : event.fields) {
            line += " \x1b[3m" + f.name + "\x1b[0m=";
            append_value(line, f.value);
        }
    } else {
        line = format_log_line(event, ts);
    }
    line += '\n';
    // Each event is written with one fwrite and then flushed, before the observer runs.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    // The observer runs synchronously and only for events that passed the filter; it receives the
    // masked values.
    if (state.observer) state.observer(event);
}

bool log_enabled(LogLevel level) { return static_cast<int>(level) <= logger().max_level; }

void set_log_observer(std::function<void(const LogEvent&)> observer) { logger().observer = std::move(observer); }

}  // namespace tarnwick
