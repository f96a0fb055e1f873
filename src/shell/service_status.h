// The one-line status the poll loop hands to the service manager after
// each pass (shown by `systemctl status`).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "feeds_file/feeds_file.h"
#include "state/state.h"

namespace tarnwick {

// "pass ended 08:05 UTC: 12 feeds enabled, 1 failing, 0 held back; next
// pass in 30 min". A feed is failing while its failure streak is above
// zero and held back while its burst pause runs (both read from state,
// under the feed's state key); feeds sharing a dedup group count once each.
std::string pass_status(const std::vector<Feed>& feeds, const State& state, int64_t now_unix,
                        std::chrono::seconds next_pass_in);

}  // namespace tarnwick
