#include "common/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "common/text.h"

namespace tarnwick {

namespace {

struct LoggerState {
    int max_level = static_cast<int>(LogLevel::Info);
    bool colour = false;
    bool journal = false;
    std::function<void(const LogEvent&)> observer;
};

LoggerState& logger() {
    static LoggerState state;
    return state;
}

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

bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    for (unsigned char c : v)
        if (c <= 0x20 || c == '"' || c == '\\' || c == '=' || c == 0x7f) return true;
    return false;
}

void append_value(std::string& out, std::string_view v) {
    if (!needs_quotes(v)) {
        out += v;
        return;
    }
    out += '"';
    for (unsigned char c : v) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:02x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
}

std::string timestamp_now() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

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

const std::string* LogEvent::field(std::string_view name) const {
    for (const auto& f : fields)
        if (f.name == name) return &f.value;
    return nullptr;
}

int parse_log_filter(std::string_view directives) {
    int level = static_cast<int>(LogLevel::Info);
    size_t pos = 0;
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
    return level;
}

void init_logging() {
    const char* filter = std::getenv("TARNWICK_LOG");
    logger().max_level = parse_log_filter(filter ? filter : "");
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
    if (std::sscanf(named, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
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

void append_event(std::string& line, const LogEvent& event) {
    line += " tarnwick: ";
    line += event.message;
    for (const auto& f : event.fields) {
        line += ' ';
        line += f.name;
        line += '=';
        append_value(line, f.value);
    }
}

}  // namespace

std::string format_journal_line(const LogEvent& event) {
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
    if (static_cast<int>(level) > state.max_level) return;
    LogEvent event{level, std::string(message), std::vector<LogField>(fields)};
    std::string line;
    if (state.journal) {
        line = format_journal_line(event);
    } else if (std::string ts = timestamp_now(); state.colour) {
        line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2mtarnwick:\x1b[0m {}", ts, level_colour(level),
                           level_name(level), event.message);
        for (const auto& f : event.fields) {
            line += " \x1b[3m" + f.name + "\x1b[0m=";
            append_value(line, f.value);
        }
    } else {
        line = format_log_line(event, ts);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (state.observer) state.observer(event);
}

bool log_enabled(LogLevel level) { return static_cast<int>(level) <= logger().max_level; }

void set_log_observer(std::function<void(const LogEvent&)> observer) { logger().observer = std::move(observer); }

}  // namespace tarnwick
