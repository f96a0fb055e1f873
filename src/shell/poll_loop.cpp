#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "common/interrupt.h"
#include "common/log.h"
#include "common/service_manager.h"
#include "common/sys.h"
#include "cycles/feed_cycle.h"
#include "cycles/persist.h"
#include "cycles/watchlist_cycle.h"
#include "shell/run_modes.h"
#include "shell/service_status.h"
#include "shell/settings.h"
#include "shell/status_record.h"
#include "state/fetch_memo.h"

namespace tarnwick {

namespace {

std::chrono::milliseconds to_millis(std::chrono::seconds s) {
    using rep = std::chrono::milliseconds::rep;
    if (s.count() > std::numeric_limits<rep>::max() / 1000) return std::chrono::milliseconds::max();
    return std::chrono::duration_cast<std::chrono::milliseconds>(s);
}

// Writes the fetch records after a pass, when they changed. Only after a
// pass whose saves of the state all succeeded: a validator stands for
// entries recorded as seen, which must be in the state file first. Never
// under DRY_RUN, which records nothing.
void save_fetch_records(const Settings& settings, const std::vector<Feed>& feeds, ConditionalRequests& conditional,
                        bool state_save_failed) {
    if (settings.dry_run || state_save_failed) return;
    conditional.memo().prune(feeds);
    if (!conditional.memo().changed()) return;
    if (Result<void> saved = save_fetch_memo(conditional.memo(), feeds, fetch_memo_path(settings.state_file));
        !saved) {
        log_warn("could not save fetch records", {{"error", saved.error().message()}, {"cause", saved.error().root_cause()}});
        return;
    }
    conditional.memo().mark_saved();
}

}  // namespace

int run_once_pass(const Settings& settings, const std::vector<Feed>& feeds, HttpClient& client, State& state) {
    Persist persist(settings, state);
    StatusBook status(now_unix(), settings.poll_interval, false);
    StatusPass pass(status);
    ConditionalRequests conditional(load_fetch_memo(fetch_memo_path(settings.state_file)));
    run_feed_cycle(feeds, state, settings, client, persist, &conditional);
    run_watchlist_cycle(client, settings, state, persist);
    // From cron, a lost save would repeat this pass's posts next time
    // without anyone noticing: say so in the status.
    const bool lost = persist.end_pass(state);
    save_fetch_records(settings, feeds, conditional, lost);
    pass.finish(feeds, state, settings);
    return lost ? 1 : 0;
}

// Ctrl-C is listened for from the start of the loop. One that arrives during
// a pass cuts short the transfer or post pause in progress, the rest of the
// pass is skipped (every save already made is complete: saves replace the
// file by rename), and the loop shuts down as it would during the wait.
int poll_loop(const Settings& settings, std::vector<Feed> current, HttpClient& client, State& state) {
    log_info("entering poll loop (Ctrl-C to stop)", {{"every_secs", settings.poll_interval.count()}});
    if (!install_interrupt_handler())
        log_warn("could not install the Ctrl-C handler; polling on, Ctrl-C ends the process at once");
    Persist persist(settings, state);
    ConditionalRequests conditional(load_fetch_memo(fetch_memo_path(settings.state_file)));
    StatusBook status(now_unix(), settings.poll_interval, true);
    notify_ready();
    for (;;) {
        StatusPass pass(status);
        Result<std::vector<Feed>> reloaded = load_feeds(settings.feeds_file);
        status.feeds_file_read(reloaded, now_unix());
        if (!reloaded) {
            log_warn("could not reload feeds file; keeping previous list", {{"error", reloaded.error().message()}});
        } else if (*reloaded != current) {
            log_info("feed list changed; reloaded", {{"count", reloaded->size()}});
            current = std::move(*reloaded);
        }
        if (current.empty()) log_info("no feeds configured; idle — add feeds via the web editor");

        run_feed_cycle(current, state, settings, client, persist, &conditional);
        run_watchlist_cycle(client, settings, state, persist);
        // A pass cut short by Ctrl-C still writes what it changed.
        save_fetch_records(settings, current, conditional, persist.end_pass(state));
        pass.finish(current, state, settings);
        notify_status(pass_status(current, state, now_unix(), settings.poll_interval, status.posted_last_pass));

        if (sleep_interruptible(to_millis(settings.poll_interval))) {
            log_info("received Ctrl-C, shutting down");
            notify_stopping();
            return 0;
        }
    }
}

}  // namespace tarnwick
