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

// "12 feeds, 1 failing, 3 posted, next pass 10:30" (UTC), with ", 2 held
// back" before the next pass when the burst guard holds feeds. Feeds are
// the enabled ones; one is failing while its failure streak is above zero
// and held back while its burst pause runs (both read from state, under
// the feed's state key); feeds sharing a dedup group count once each.
// posted: entries delivered in the pass that ended at now_unix.
std::string pass_status(const std::vector<Feed>& feeds, const State& state, int64_t now_unix,
                        std::chrono::seconds next_pass_in, size_t posted);

}  // namespace tarnwick
