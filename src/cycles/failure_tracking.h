// Per-feed failure streaks and the failure alert: a feed that fails now
// and then stays quiet; one that fails FAIL_ALERT_THRESHOLD passes in a row
// raises one alert in its room per run of failures.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "compose/room_pacing.h"
#include "cycles/persist.h"
#include "config/feeds_file.h"
#include "config/settings.h"
#include "http/http_client.h"
#include "state/state.h"

namespace tarnwick {

inline constexpr uint32_t FAIL_ALERT_THRESHOLD = 20;

// result: success, or the error process_feed ended with. Never fails:
// updates the streak of the feed's state key (creating its FeedState),
// saves when the alert is raised and on recovery (persist decides what
// DRY_RUN writes; a failed save is logged and dropped); the alert post's
// outcome is ignored. The streak saturates at the u32 maximum. A streak
// that rises without an alert is written by the next save of the pass, at
// the latest at its end. The alert goes into the feed's thread, through
// rooms' pacing when given.
void record_outcome(const Feed& feed, State& state, const Settings& settings, HttpClient& client, Persist& persist,
                    const Result<void>& result, RoomPacing* rooms = nullptr);

}  // namespace tarnwick
