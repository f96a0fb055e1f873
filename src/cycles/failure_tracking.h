// Per-feed failure streaks and the failure alert.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "feeds_file/feeds_file.h"
#include "retrieval/http_client.h"
#include "shell/settings.h"
#include "state/state.h"

namespace tarnwick {

inline constexpr uint32_t FAIL_ALERT_THRESHOLD = 20;

// result: success, or the error process_feed ended with. Never fails.
void record_outcome(const Feed& feed, State& state, const Settings& settings, HttpClient& client,
                    const Result<void>& result);

}  // namespace tarnwick
