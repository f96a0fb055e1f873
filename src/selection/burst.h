// The burst guard: holds back floods of entries that all look new (a
// publisher that rewrote its ids), pausing the feed with a doubling wait and
// adopting the keys as seen at the eighth consecutive burst.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "feeds_file/feeds_file.h"
#include "feeds_file/settings.h"
#include "retrieval/http_client.h"
#include "selection/keys.h"
#include "state/state.h"

namespace tarnwick {

inline constexpr uint64_t DEFAULT_MAX_BURST = 12;
inline constexpr int64_t BURST_BASE_DELAY_SECS = 30;
inline constexpr int64_t BURST_MAX_DELAY_SECS = 1800;
inline constexpr uint32_t BURST_ADOPT_STRIKE = 8;

// The feed's cap: max_burst, or DEFAULT_MAX_BURST when absent.
uint64_t burst_cap(const Feed& feed);

// The pause after the given strike (1-based): 30 s doubling per strike,
// at most BURST_MAX_DELAY_SECS. Any strike count is safe.
int64_t burst_delay_secs(uint32_t strikes);

// True while the feed's pause has not run out (logs the hold-off line).
// Looks the FeedState up without creating it.
bool check_burst_pause(const Feed& feed, const std::string& display_name, const State& state);

// Called when kept (the kept new items of this pass) exceeds the cap: holds
// the feed off, or adopts the keys of kept as seen at the eighth strike.
// Saves the state unless settings.dry_run; a failed save is returned and
// nothing is logged or posted, the in-memory changes stand. The chat
// notices go to the target webhook and their outcome is ignored.
Result<void> handle_burst(const Feed& feed, State& state, const Settings& settings, HttpClient& client,
                          const std::vector<NewItem>& kept);

// Forgets an earlier burst of the state key (in memory only).
void clear_burst(const std::string& state_key, State& state);

}  // namespace tarnwick
