#include "cycles/watchlist_cycle.h"

#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "common/interrupt.h"
#include "common/log.h"
#include "common/sys.h"
#include "compose/webhook.h"
#include "config/feeds_file.h"
#include "retrieval/discovery.h"

namespace tarnwick {

namespace {

constexpr int64_t kSecondsPerHour = 3600;

// Hours to seconds, saturating: an absurd interval means "never again".
int64_t interval_seconds(uint64_t hours) {
    constexpr uint64_t kMaxHours = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / kSecondsPerHour;
    if (hours > kMaxHours) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(hours) * kSecondsPerHour;
}

// now - last_checked >= interval, without overflow for any stored values
// (a hand-edited state file can hold any i64).
bool is_due(int64_t now, int64_t last_checked, int64_t interval) {
    int64_t elapsed;
    if (__builtin_sub_overflow(now, last_checked, &elapsed)) return last_checked < 0;
    return elapsed >= interval;
}

void announce(HttpClient& client, const Settings& settings, const Watch& watch, const std::string& text) {
    if (settings.dry_run) {
        log_info("DRY_RUN, would announce:\n" + text);
        return;
    }
    if (settings.default_webhook.empty()) return;
    PostOutcome outcome = post_to_webhook(client, settings.default_webhook, text);
    if (const auto* limited = std::get_if<RateLimited>(&outcome)) {
        log_warn("could not announce", {{"site", watch.site}, {"error", limited->body}});
    } else if (const auto* failed = std::get_if<Failed>(&outcome)) {
        log_warn("could not announce",
                 {{"site", watch.site}, {"error", failed->error.message()}, {"cause", failed->error.root_cause()}});
    }
}

}  // namespace

void run_watchlist_cycle(HttpClient& client, const Settings& settings, const std::vector<Watch>& watches,
                         uint64_t hours, State& state, Persist& persist) {
    if (watches.empty()) return;

    // One clock reading for the whole run: every due test and every
    // last_checked written agree with each other.
    const int64_t now = now_unix();
    const int64_t interval = interval_seconds(hours);

    for (const Watch& watch : watches) {
        if (interrupt_requested()) return;
        auto [entry, created] = state.watch.try_emplace(watch.site);
        if (created) state.note_change();
        WatchState& ws = entry->second;
        if (ws.found) continue;
        if (!is_due(now, ws.last_checked, interval)) continue;

        // Recorded before the check, so a failed announcement is not retried.
        const int64_t previous = ws.last_checked;
        ws.last_checked = now;
        state.note_change();
        std::optional<std::string> found = discover_feed(client, watch);
        if (!found && interrupt_requested()) {
            // Ctrl-C cut the probes short: that was no check, and a site
            // never checked has no entry.
            if (created)
                state.watch.erase(entry);
            else
                ws.last_checked = previous;
            return;
        }
        if (!found) {
            log_info("watched site still has no feed", {{"site", watch.site}});
        } else {
            ws.found = *found;
            log_info("watched site now publishes a feed", {{"site", watch.site}, {"feed", *found}});
            announce(client, settings, watch,
                     fmt::format("*{} now has a feed*\n{}\nAdd it in the editor to start posting.", watch.label,
                                 *found));
        }
        // A failed save is not fatal here: the change stays in memory and
        // the next successful save of either cycle writes it.
        persist.save_or_warn(state, SaveMoment::WatchCheck);
    }
}

}  // namespace tarnwick
