// The three run modes that start-up hands control to. Each returns the
// process exit status.
#pragma once

#include "retrieval/http_client.h"
#include "shell/settings.h"
#include "state/state.h"

namespace tarnwick {

// Examines every enabled feed once and reports problems; reads the feeds
// file and the state file itself. 1 when a file cannot be read or the
// report cannot be posted, else 0.
int run_health_check(const Settings& settings, HttpClient& client);

// One feed cycle over the start-up feed list, then one watchlist cycle.
// Always 0: the cycles log and count their own failures.
int run_once_pass(const Settings& settings, HttpClient& client, State& state);

// Repeats passes until interrupted; 0 on interrupt.
int poll_loop(const Settings& settings, HttpClient& client, State& state);

}  // namespace tarnwick
