#include "cycles/failure_tracking.h"

#include <limits>

#include <fmt/format.h>

#include "common/credentials.h"
#include "common/log.h"
#include "compose/webhook.h"
#include "cycles/delivery.h"
#include "selection/keys.h"

namespace tarnwick {

void record_outcome(const Feed& feed, State& state, const Settings& settings, HttpClient& client, Persist& persist,
                    const Result<void>& result, RoomPacing* rooms) {
    const std::string name = display_name(feed);
    if (!result) {
        // The alert goes into the room: no error text may show a credential.
        const std::string error = mask_urls_in_text(result.error().message());
        log_warn("feed poll failed",
                 {{"feed", name}, {"error", error}, {"cause", mask_urls_in_text(result.error().root_cause())}});
        FeedState& fs = state.feed_state(state_key(feed));
        if (fs.fail_streak < std::numeric_limits<uint32_t>::max()) {
            ++fs.fail_streak;
            state.note_change();
        }
        if (fs.fail_streak < FAIL_ALERT_THRESHOLD || fs.failure_alerted) return;

        fs.failure_alerted = true;
        state.note_change();
        // Saved even under DRY_RUN so that a restart does not raise the
        // same alert again. A failed save must not end the pass.
        persist.save_or_warn(state, SaveMoment::FailureAlert);
        const std::string& webhook = target_webhook(feed, settings.default_webhook);
        if (!settings.dry_run && !webhook.empty()) {
            std::string alert = fmt::format("*{}* has failed {} polls in a row and is not delivering.\nLast error: {}",
                                            name, fs.fail_streak, error);
            post_notice(client, rooms, feed, webhook, alert);
        }
        return;
    }

    FeedState& fs = state.feed_state(state_key(feed));
    if (fs.fail_streak == 0) return;
    const bool was_alerted = fs.failure_alerted;
    fs.fail_streak = 0;
    fs.failure_alerted = false;
    state.note_change();
    persist.save_or_warn(state, SaveMoment::Recovery);
    if (was_alerted) log_info("feed recovered", {{"feed", name}});
}

}  // namespace tarnwick
