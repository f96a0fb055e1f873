// The burst guard: holds back floods of entries that all look new.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "feeds_file/feeds_file.h"
#include "retrieval/http_client.h"
#include "selection/keys.h"
#include "shell/settings.h"
#include "state/state.h"

namespace tarnwick {

inline constexpr uint64_t DEFAULT_MAX_BURST = 12;
inline constexpr int64_t BURST_BASE_DELAY_SECS = 30;
inline constexpr int64_t BURST_MAX_DELAY_SECS = 1800;
inline constexpr uint32_t BURST_ADOPT_STRIKE = 8;

// True while the feed's pause has not run out (logs the hold-off line).
bool check_burst_pause(const Feed& feed, const std::string& display_name, const State& state);

Result<void> handle_burst(const Feed& feed, State& state, const Settings& settings, HttpClient& client,
                          const std::vector<NewItem>& kept);

void clear_burst(const std::string& state_key, State& state);

}  // namespace tarnwick
