// One pass over the watchlist.
#pragma once

#include "cycles/persist.h"
#include "feeds_file/settings.h"
#include "retrieval/http_client.h"
#include "state/state.h"

namespace tarnwick {

// Checks every due watched site once and announces found feeds; saves
// through persist after each check. A check cut short by Ctrl-C leaves the
// site's state as it was (no entry when it had none) and ends the run.
void run_watchlist_cycle(HttpClient& client, const Settings& settings, State& state, Persist& persist);

}  // namespace tarnwick
