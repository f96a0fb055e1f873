// One pass over the watchlist.
#pragma once

#include <cstdint>
#include <vector>

#include "cycles/persist.h"
#include "config/feeds_file.h"
#include "config/settings.h"
#include "http/http_client.h"
#include "state/state.h"

namespace tarnwick {

// Checks every due site of the watchlist (each every interval_hours) once
// and announces found feeds; saves through persist after each check. The
// watchlist comes from the pass's one reading of the feeds file
// (read_watchlist). A check cut short by Ctrl-C leaves the site's state as
// it was (no entry when it had none) and ends the run.
void run_watchlist_cycle(HttpClient& client, const Settings& settings, const std::vector<Watch>& watches,
                         uint64_t interval_hours, State& state, Persist& persist);

}  // namespace tarnwick
