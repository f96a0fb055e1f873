#include "shell/service_status.h"

#include <ctime>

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
        if (it == state.feeds.end()) continue;
        if (it->second.fail_streak > 0) ++failing;
        if (it->second.paused_until && *it->second.paused_until > now_unix) ++held;
    }
    std::time_t t = static_cast<std::time_t>(now_unix + next_pass_in.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string line = fmt::format("{} feeds, {} failing, {} posted", enabled, failing, posted);
    if (held > 0) line += fmt::format(", {} held back", held);
    return line + fmt::format(", next pass {:02}:{:02}", tm.tm_hour, tm.tm_min);
}

}  // namespace tarnwick
