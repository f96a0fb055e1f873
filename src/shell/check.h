// The --check run mode: what start-up loaded, summed up for a person who
// is about to (re)start the service. Nothing is fetched or written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/feeds_file.h"
#include "config/settings.h"
#include "shell/environment.h"
#include "state/state.h"

namespace tarnwick {

// The summary of the start-up feed list: feeds file, feeds and how many are
// enabled, watched sites,
// the enabled feeds that have no webhook (by display name: webhook
// addresses are credentials and never shown), and the state file's
// entries. feeds_file_found tells a missing feeds file from an empty one.
std::string check_summary(const Settings& settings, const std::vector<Feed>& feeds, bool feeds_file_found,
                          const std::vector<Watch>& watchlist, const State& state);

// Whether the service's user may create the state file's temporary file,
// asked of the directory without creating anything: start-up's own probe
// file could disturb a save of the service running meanwhile. Errors: a
// symbolic link at the path (check_state_not_symlink), or "state file
// {path} cannot be saved", with the system error beneath.
Result<void> state_dir_writable(const std::string& state_file);

// The enabled feeds that have no webhook, neither their own nor the
// default one, in file order.
std::vector<const Feed*> feeds_without_webhook(const Settings& settings, const std::vector<Feed>& feeds);

// Why nothing the service does could ever reach a room, or std::nullopt
// when something can: "no feed is enabled" or "no enabled feed has a
// webhook (neither its own nor GCHAT_WEBHOOK_URL)". A watchlist with a
// default webhook can post its announcements even without feeds.
std::optional<std::string> nothing_postable(const Settings& settings, const std::vector<Feed>& feeds,
                                            const std::vector<Watch>& watchlist);

// The --check lines about unknown keys: "unknown keys (ignored): {n}" and
// one indented line per key kept ("{place}: {key} (did you mean ...?)");
// nothing when there are none.
std::string unknown_keys_summary(const FeedsFile& file);

// Start-up of the service (poll loop, single pass): WARN "enabled feed has
// no webhook; its entries will not be posted" (feed) for each such feed,
// and WARN "nothing can be posted" (reason) when nothing_postable says so.
void warn_unpostable(const Settings& settings, const std::vector<Feed>& feeds, const std::vector<Watch>& watchlist);

// Prints the summary for the loaded start-up context, then the unknown keys
// of the feeds file. 0, or 1 (with "Error: nothing can be posted: {reason}"
// on standard error) when nothing_postable gives a reason.
int run_check(const Settings& settings, const LoadedFeedsFile& loaded, const State& state);

}  // namespace tarnwick
