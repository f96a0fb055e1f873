// The burst guard: holds back floods of entries that all look new (a
// publisher that rewrote its ids), pausing the feed with a doubling wait and
// adopting the keys as seen at the eighth consecutive burst. The guard only
// decides; the feed cycle records the decision, saves and posts the notice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/feeds_file.h"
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

// Seconds left of the pause of the feed's state key at now, or
// std::nullopt when it is not paused. Looks the FeedState up without
// creating it; any stored paused_until is handled without overflow.
std::optional<int64_t> burst_pause_remaining(const Feed& feed, const State& state, int64_t now);

// True while the feed's pause has not run out (logs the hold-off line).
bool check_burst_pause(const Feed& feed, const std::string& display_name, const State& state);

// Hold the feed off: set burst_strikes = strikes and paused_until, then
// post notice (only on the first strike) to the target webhook.
struct BurstHold {
    uint32_t strikes = 0;
    int64_t delay_secs = 0;
    int64_t paused_until = 0;
    std::optional<std::string> notice;
};

// Adopt: record keys as seen, clear the pause and the strikes, then post
// notice to the target webhook.
struct BurstAdopt {
    std::vector<std::string> keys;
    std::string notice;
};

using BurstDecision = std::variant<BurstHold, BurstAdopt>;

// What the guard does about kept (the kept new items of this pass, more
// than the cap) at now, given the strikes already in the state.
BurstDecision decide_burst(const Feed& feed, const State& state, const std::vector<NewItem>& kept, int64_t now);

// Forgets an earlier burst of the state key (in memory only).
void clear_burst(const std::string& state_key, State& state);

}  // namespace tarnwick
