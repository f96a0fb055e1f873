/*
 * Builds the one-line statuses the service reports. pass_status counts the enabled feeds and, from
 * each feed's state entry, those failing or held back, then adds the next pass's clock time in
 * UTC. feeds_file_invalid_status formats the UTC time the file turned invalid and, through
 * error_position, the line and column parsed out of the error's root cause.
 */
#include "shell/service_status.h"

#include <charconv>
#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "selection/keys.h"

namespace tarnwick {

std::string pass_status(const std::vector<Feed>& feeds, const State& state, int64_t now_unix,
                        std::chrono::seconds next_pass_in, size_t posted) {
    size_t enabled = 0;
    size_t failing = 0;
    size_t held = 0;
    for (const Feed& feed : feeds) {
        if (!feed.enabled) continue;
        ++enabled;
        auto it = state.feeds.find(state_key(feed));
        // An enabled feed with no state entry yet counts in the total but is neither failing nor
        // held.
        if (it == state.feeds.end()) continue;
        if (it->second.fail_streak > 0) ++failing;
        // A pause counts only while it ends after now_unix; one ending exactly at now_unix is
        // over.
        if (it->second.paused_until && *it->second.paused_until > now_unix) ++held;
    }
    // The next pass is now plus the wait, seconds dropped: a pass ending at 10:20:00 with 600 s to
    // wait gives "next pass 10:30".
    std::time_t t = static_cast<std::time_t>(now_unix + next_pass_in.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string line = fmt::format("{} feeds, {} failing, {} posted", enabled, failing, posted);
    if (held > 0) line += fmt::format(", {} held back", held);
    return line + fmt::format(", next pass {:02}:{:02}", tm.tm_hour, tm.tm_min);
}

std::optional<std::pair<size_t, size_t>> error_position(const Error& error) {
    const std::string_view text = error.root_cause();
    constexpr std::string_view kLine = " at line ";
    constexpr std::string_view kColumn = " column ";
    // The last " at line " in the text is taken, so only the final occurrence is parsed.
    const size_t at = text.rfind(kLine);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + kLine.size());
    size_t line = 0;
    size_t column = 0;
    auto [after_line, e1] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
    if (e1 != std::errc{}) return std::nullopt;
    rest = rest.substr(static_cast<size_t>(after_line - rest.data()));
    if (!rest.starts_with(kColumn)) return std::nullopt;
    rest.remove_prefix(kColumn.size());
    auto [after_column, e2] = std::from_chars(rest.data(), rest.data() + rest.size(), column);
    if (e2 != std::errc{} || after_column != rest.data() + rest.size()) return std::nullopt;
    return std::pair<size_t, size_t>(line, column);
}

std::string feeds_file_invalid_status(int64_t since_unix, const Error& error, size_t feeds_in_use) {
    std::time_t t = static_cast<std::time_t>(since_unix);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string where;
    if (auto at = error_position(error)) where = fmt::format(" (line {} column {})", at->first, at->second);
    return fmt::format("feeds file invalid since {:04}-{:02}-{:02} {:02}:{:02} UTC{}; using the last good list of {} feeds",
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, where, feeds_in_use);
}

}  // namespace tarnwick
