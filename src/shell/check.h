// The --check run mode: what start-up loaded, summed up for a person who
// is about to (re)start the service. Nothing is fetched or written.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "feeds_file/feeds_file.h"
#include "feeds_file/settings.h"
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

// Prints the summary for the loaded start-up context; always 0.
int run_check(const Settings& settings, const std::vector<Feed>& feeds, const State& state);

}  // namespace tarnwick
