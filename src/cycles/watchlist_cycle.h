// One pass over the watchlist.
#pragma once

#include "feeds_file/settings.h"
#include "retrieval/http_client.h"
#include "state/state.h"

namespace tarnwick {

void run_watchlist_cycle(HttpClient& client, const Settings& settings, State& state);

}  // namespace tarnwick
