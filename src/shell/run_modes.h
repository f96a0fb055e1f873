// The three run modes that start-up hands control to. Each returns the
// process exit status.
#pragma once

#include <vector>

#include "feeds_file/feeds_file.h"
#include "feeds_file/settings.h"
#include "retrieval/http_client.h"
#include "state/state.h"

namespace tarnwick {

// Ends a run mode or start-up with a failure: the error is not logged but
// written to standard error as its report ("Error: ..." with the causes).
// Returns the exit status, 1.
int fatal(const Error& error);

// Examines every enabled feed once and reports problems; reads the feeds
// file and the state file itself. start_feeds is the start-up feed list,
// whose first feed's webhook receives the report when there is no default
// one. 1 when a file cannot be read or the report cannot be posted, else 0.
int run_health_check(const Settings& settings, const std::vector<Feed>& start_feeds, HttpClient& client);

// One feed cycle over the start-up feed list, then one watchlist cycle.
// Always 0: the cycles log and count their own failures.
int run_once_pass(const Settings& settings, const std::vector<Feed>& feeds, HttpClient& client, State& state);

// Repeats passes until interrupted, starting from the start-up feed list
// and reloading the feeds file before every pass; 0 on interrupt.
int poll_loop(const Settings& settings, std::vector<Feed> feeds, HttpClient& client, State& state);

}  // namespace tarnwick
