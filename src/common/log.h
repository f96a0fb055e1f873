// The service's structured logger: one line per event on standard output.
//
//   2026-01-09T08:05:00.123456Z  INFO tarnwick: posted feed=News title="Release 2.0"
//
// Field values are written bare unless they are empty or contain a blank,
// a quote, a backslash, an '=' or a control character (line feeds
// included); such values are written in double quotes with \" \\ \n \r \t
// and \u{XX} escapes. The message itself is written as it is, line feeds
// included, so that multi-line chat texts read as they would appear.
//
// When standard output is the systemd journal (JOURNAL_STREAM names it),
// each line instead starts with its syslog priority and has no timestamp,
// since the journal keeps its own and files lines by that priority:
//
//   <6>INFO tarnwick: posted feed=News title="Release 2.0"
//
// Texts from servers reach the log in messages and values, so nothing is written
// raw that a terminal would act on: every other control character (C0, DEL
// and C1) is written as an escape in the message too, and bytes that are not
// UTF-8 as U+FFFD. Field values pass through mask_urls_in_text, so a feed
// URL's password and credential parameters show as "***".
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

struct LogField {
    std::string name;
    std::string value;

    LogField(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
    LogField(std::string n, std::string_view v) : name(std::move(n)), value(v) {}
    LogField(std::string n, const char* v) : name(std::move(n)), value(v) {}
    LogField(std::string n, bool v) : name(std::move(n)), value(v ? "true" : "false") {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    LogField(std::string n, I v) : name(std::move(n)), value(std::to_string(v)) {}
};

struct LogEvent {
    LogLevel level;
    std::string message;
    std::vector<LogField> fields;

    // The value of a field, or nullptr.
    const std::string* field(std::string_view name) const;
};

// Parses the log-filter directives of TARNWICK_LOG: a comma-separated list
// whose entries are a level ("error", "warn", "info", "debug", "trace",
// "off") or "tarnwick=LEVEL"; the last valid entry wins. Blank or invalid
// text gives Info; "off" gives std::nullopt (nothing is logged).
std::optional<LogLevel> parse_log_filter(std::string_view directives);

// Installs the process logger from TARNWICK_LOG, NO_COLOR and
// JOURNAL_STREAM. Colour codes are used only when standard output is a
// terminal and NO_COLOR is unset or empty.
void init_logging();

// True when fd is the stream JOURNAL_STREAM ("{device}:{inode}") names.
bool is_journal_stream(int fd);

// The syslog priority of a level: 3 error, 4 warn, 6 info, 7 debug and trace.
int syslog_priority(LogLevel level);

// text with "<{priority}>" in front of each of its lines, so that the
// journal files continuation lines under the same priority.
std::string with_journal_priority(std::string_view text, int priority);

void log_event(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {});

// Whether events of this level pass the filter: lets a caller skip the work
// of building DEBUG lines nobody reads.
bool log_enabled(LogLevel level);

inline void log_info(std::string_view m, std::initializer_list<LogField> f = {}) { log_event(LogLevel::Info, m, f); }
inline void log_warn(std::string_view m, std::initializer_list<LogField> f = {}) { log_event(LogLevel::Warn, m, f); }
inline void log_error(std::string_view m, std::initializer_list<LogField> f = {}) { log_event(LogLevel::Error, m, f); }
inline void log_debug(std::string_view m, std::initializer_list<LogField> f = {}) { log_event(LogLevel::Debug, m, f); }

// Appends message as the log writes it: line feeds kept, every other
// control character escaped (\r \t \u{XX}), invalid UTF-8 as U+FFFD.
void append_log_message(std::string& out, std::string_view message);

// Formats one line without a trailing newline (no colour).
std::string format_log_line(const LogEvent& event, std::string_view timestamp);

// The journal form of the same line: priority prefix, no timestamp.
std::string format_journal_line(const LogEvent& event);

// Tests: every event that passes the filter is also handed to the observer.
// Passing an empty function removes it.
void set_log_observer(std::function<void(const LogEvent&)> observer);

}  // namespace tarnwick
