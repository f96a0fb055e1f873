/*
 * Gathers the --check report and the start-up warnings from the loaded settings, feeds file and
 * state. check_summary and unknown_keys_summary build text; feeds_without_webhook and
 * nothing_postable decide whether any enabled feed or the watchlist can reach a webhook; run_check
 * prints the text and fails when nothing can post. state_dir_writable asks the directory's
 * permissions instead of creating a file there.
 */
#include "shell/check.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "common/log.h"
#include "common/sys.h"
#include "shell/run_modes.h"

namespace tarnwick {

std::string check_summary(const Settings& settings, const std::vector<Feed>& feeds, bool feeds_file_found,
                          const std::vector<Watch>& watchlist, const State& state) {
    std::string out;
    const auto enabled = static_cast<size_t>(std::ranges::count_if(feeds, [](const Feed& f) { return f.enabled; }));
    const std::vector<const Feed*> without_webhook = feeds_without_webhook(settings, feeds);
    std::string source;
    // A found file gets no suffix; a missing one is told apart by whether the feed list ended up
    // empty.
    if (!feeds_file_found) source = feeds.empty() ? " (not found: no feeds)" : " (not found: FEED_URL used)";
    out += fmt::format("feeds file: {}{}\n", settings.feeds_file, source);
    out += fmt::format("feeds: {} ({} enabled)\n", feeds.size(), enabled);
    out += fmt::format("watched sites: {}\n", watchlist.size());
    out += fmt::format("enabled feeds without a webhook: {}\n", without_webhook.size());
    // Only display names are listed, never the webhook address itself.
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
    // A bare file name has an empty parent path, so "state.json" is checked in the current
    // directory.
    if (dir.empty()) dir = ".";
    // Creating the temporary file needs both write and search permission on the directory, hence
    // W_OK | X_OK together.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return fail("state file " + state_file + " cannot be saved", os_error(errno));
    return {};
}

std::vector<const Feed*> feeds_without_webhook(const Settings& settings, const std::vector<Feed>& feeds) {
    std::vector<const Feed*> out;
    for (const Feed& feed : feeds)
        if (feed.enabled && target_webhook(feed, settings.default_webhook).empty()) out.push_back(&feed);
    return out;
}

std::optional<std::string> nothing_postable(const Settings& settings, const std::vector<Feed>& feeds,
                                            const std::vector<Watch>& watchlist) {
    // A watchlist is enough only with a default webhook; without one the feeds alone decide.
    if (!watchlist.empty() && !settings.default_webhook.empty()) return std::nullopt;
    bool any_enabled = false;
    for (const Feed& feed : feeds) {
        if (!feed.enabled) continue;
        any_enabled = true;
        // One enabled feed with any webhook, its own or the default, makes the configuration
        // postable, so the loop stops at the first.
        if (!target_webhook(feed, settings.default_webhook).empty()) return std::nullopt;
    }
    // Reached when the list is empty or every feed is disabled.
    if (!any_enabled) return "no feed is enabled";
    return "no enabled feed has a webhook (neither its own nor GCHAT_WEBHOOK_URL)";
}

std::string unknown_keys_summary(const FeedsFile& file) {
    if (file.unknown_key_count == 0) return "";
    std::string out = fmt::format("unknown keys (ignored): {}\n", file.unknown_key_count);
    for (const UnknownKey& k : file.unknown_keys) {
        out += fmt::format("  {}: {}", k.place, k.key);
        if (k.meant) out += fmt::format(" (did you mean {}?)", *k.meant);
        out += '\n';
    }
    // unknown_keys may hold fewer entries than unknown_key_count; the rest are reported as one
    // count, so 12 found and 10 listed gives "and 2 more".
    if (file.unknown_key_count > file.unknown_keys.size())
        out += fmt::format("  and {} more\n", file.unknown_key_count - file.unknown_keys.size());
    return out;
}

void warn_unpostable(const Settings& settings, const std::vector<Feed>& feeds, const std::vector<Watch>& watchlist) {
    for (const Feed* feed : feeds_without_webhook(settings, feeds))
        log_warn("enabled feed has no webhook; its entries will not be posted", {{"feed", display_name(*feed)}});
    if (std::optional<std::string> reason = nothing_postable(settings, feeds, watchlist))
        log_warn("nothing can be posted", {{"reason", *reason}});
}

int run_check(const Settings& settings, const LoadedFeedsFile& loaded, const State& state) {
    const FeedsFile& file = loaded.file;
    std::string summary = check_summary(settings, file.feeds, loaded.found, file.watchlist, state);
    summary += unknown_keys_summary(file);
    const std::optional<std::string> nothing = nothing_postable(settings, file.feeds, file.watchlist);
    if (nothing) summary += fmt::format("nothing can be posted: {}\n", *nothing);
    // Flushed before the failure is reported so that the summary appears ahead of the error
    // message when both share a terminal.
    std::fputs(summary.c_str(), stdout);
    std::fflush(stdout);
    // A configuration that can never post is a failed check: an installer
    // or a script that runs it before a restart stops there.
    if (nothing) return fatal(Error("nothing can be posted: " + *nothing));
    return 0;
}

}  // namespace tarnwick
