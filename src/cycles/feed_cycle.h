// One pass over all feeds.
#pragma once

#include <vector>

#include "common/error.h"
#include "feeds_file/feeds_file.h"
#include "feeds_file/settings.h"
#include "retrieval/http_client.h"
#include "state/state.h"

namespace tarnwick {

void run_feed_cycle(const std::vector<Feed>& feeds, State& state, const Settings& settings, HttpClient& client);

Result<void> process_feed(const Feed& feed, State& state, const Settings& settings, HttpClient& client);

}  // namespace tarnwick
