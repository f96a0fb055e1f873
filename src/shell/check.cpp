#include "shell/check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "common/sys.h"

namespace tarnwick {

std::string check_summary(const Settings& settings, const std::vector<Feed>& feeds, bool feeds_file_found,
                          const std::vector<Watch>& watchlist, const State& state) {
    std::string out;
    size_t enabled = 0;
    std::vector<const Feed*> without_webhook;
    for (const Feed& feed : feeds) {
        if (!feed.enabled) continue;
        ++enabled;
        if (target_webhook(feed, settings.default_webhook).empty()) without_webhook.push_back(&feed);
    }
    std::string source;
    if (!feeds_file_found) source = feeds.empty() ? " (not found: no feeds)" : " (not found: FEED_URL used)";
    out += fmt::format("feeds file: {}{}\n", settings.feeds_file, source);
    out += fmt::format("feeds: {} ({} enabled)\n", feeds.size(), enabled);
    out += fmt::format("watched sites: {}\n", watchlist.size());
    out += fmt::format("enabled feeds without a webhook: {}\n", without_webhook.size());
    for (const Feed* feed : without_webhook) out += fmt::format("  {}\n", display_name(*feed));
    out += fmt::format("default webhook: {}\n", settings.default_webhook.empty() ? "none" : "set");
    out += fmt::format("state file: {}\n", settings.state_file);
    out += fmt::format("state entries: {} feeds, {} seeded, {} watched sites\n", state.feeds.size(),
                       state.seeded.size(), state.watch.size());
    if (settings.dry_run) out += "dry run: nothing will be posted\n";
    return out;
}

Result<void> state_dir_writable(const std::string& state_file) {
    TRY(check_state_not_symlink(state_file));
    std::filesystem::path dir = std::filesystem::path(state_file).parent_path();
    if (dir.empty()) dir = ".";
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return fail("state file " + state_file + " cannot be saved", os_error(errno));
    return {};
}

int run_check(const Settings& settings, const std::vector<Feed>& feeds, const State& state) {
    // Start-up has just read and parsed this file; reading it again only
    // adds what start-up does not keep: whether it exists, and the watchlist.
    auto text = read_file_if_exists(settings.feeds_file);
    const bool feeds_file_found = text && text->has_value();
    std::vector<Watch> watchlist;
    if (feeds_file_found)
        if (auto file = parse_feeds_file(**text)) watchlist = std::move(file->watchlist);
    const std::string summary = check_summary(settings, feeds, feeds_file_found, watchlist, state);
    std::fputs(summary.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace tarnwick
