#include <chrono>
#include <limits>
#include <optional>
#include <string>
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
#include "shell/environment.h"
#include "shell/status_record.h"
#include "state/fetch_memo.h"

namespace tarnwick {

namespace {

std::chrono::milliseconds to_millis(std::chrono::seconds s) {
    using rep = std::chrono::milliseconds::rep;
    if (s.count() > std::numeric_limits<rep>::max() / 1000) return std::chrono::milliseconds::max();
    return std::chrono::duration_cast<std::chrono::milliseconds>(s);
}

void warn_reload_failed(const Error& error) {
    const char* message = "could not reload feeds file; keeping previous list";
    // The position that --check would show: the edit to look at.
    if (auto at = error_position(error))
        log_warn(message, {{"error", error.message()}, {"line", at->first}, {"column", at->second},
                           {"cause", error.root_cause()}});
    else
        log_warn(message, {{"error", error.message()}, {"cause", error.root_cause()}});
}

void log_shutdown() {
    log_info(shutdown_message());
    notify_stopping();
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

// A single pass has no earlier pass to make its requests conditional on.
// SIGINT and SIGTERM stop it as they stop the poll loop: a stop from a
// service manager or a timeout must not cut a post and forget it was sent.
int run_once_pass(const Settings& settings, const FeedsFile& file, HttpClient& client, State& state) {
    (void)install_interrupt_handler();
    Persist persist(settings, state);
    StatusBook status(now_unix(), settings.poll_interval, false);
    StatusPass pass(status);
    ConditionalRequests conditional(load_fetch_memo(fetch_memo_path(settings.state_file)));
    run_feed_cycle(file.feeds, state, settings, client, persist, &conditional);
    auto [watches, hours] = read_watchlist(file);
    run_watchlist_cycle(client, settings, watches, hours, state, persist);
    // From cron, a lost save would repeat this pass's posts next time
    // without anyone noticing: say so in the status.
    const bool lost = persist.end_pass(state);
    save_fetch_records(settings, file.feeds, conditional, lost);
    pass.finish(file.feeds, file.watchlist, state, settings);
    if (interrupt_pending()) log_shutdown();
    return lost ? 1 : 0;
}

// Ctrl-C and SIGTERM are listened for from the start of the loop. One that
// arrives during a pass cuts short the transfer or post pause in progress
// (a post under way is finished and recorded), the rest of the pass is
// skipped (every save already made is complete: saves replace the file by
// rename), and the loop shuts down as it would during the wait. SIGHUP
// ends the wait at once, or the next wait when it arrives during a pass.
int poll_loop(const Settings& settings, FeedsFile current, HttpClient& client, State& state) {
    log_info("entering poll loop (Ctrl-C to stop)", {{"every_secs", settings.poll_interval.count()}});
    if (!install_interrupt_handler())
        log_warn("could not install the Ctrl-C handler; polling on, Ctrl-C ends the process at once");
    if (!install_reload_handler()) log_warn("could not install the SIGHUP handler; SIGHUP ends the process at once");
    Persist persist(settings, state);
    ConditionalRequests conditional(load_fetch_memo(fetch_memo_path(settings.state_file)));
    // Posts per Google Chat room and the rooms held by a quota answer, with
    // its Retry-After time that the next pass still honours; memory only.
    RoomPacing rooms(settings.room_posts_per_minute);
    StatusBook status(now_unix(), settings.poll_interval, true);
    // The latest error of the feeds file while it fails to load.
    std::optional<Error> feeds_file_error;
    notify_ready();
    for (;;) {
        StatusPass pass(status);
        // The one reading of the feeds file in this pass: the feed list and
        // the watchlist both come from it.
        Result<LoadedFeedsFile> reloaded = load_feeds_file(settings.feeds_file);
        status.feeds_file_read(reloaded ? nullptr : &reloaded.error(), now_unix());
        if (!reloaded) {
            feeds_file_error = reloaded.error();
            warn_reload_failed(reloaded.error());
        } else {
            feeds_file_error.reset();
            warn_unknown_keys(settings.feeds_file, reloaded->file);
            if (reloaded->file.feeds != current.feeds) {
                log_info("feed list changed; reloaded", {{"count", reloaded->file.feeds.size()}});
                current.feeds = std::move(reloaded->file.feeds);
            }
            current.watchlist = std::move(reloaded->file.watchlist);
            current.watch_interval_hours = reloaded->file.watch_interval_hours;
        }
        if (current.feeds.empty()) log_info("no feeds configured; idle — add feeds via the web editor");

        run_feed_cycle(current.feeds, state, settings, client, persist, &conditional, &rooms);
        auto [watches, hours] = read_watchlist(current);
        run_watchlist_cycle(client, settings, watches, hours, state, persist);
        // A pass cut short by Ctrl-C still writes what it changed.
        save_fetch_records(settings, current.feeds, conditional, persist.end_pass(state));
        pass.finish(current.feeds, current.watchlist, state, settings);
        std::string line =
            pass_status(current.feeds, state, now_unix(), settings.poll_interval, status.posted_last_pass);
        if (feeds_file_error && status.feeds_file.invalid_since)
            line = feeds_file_invalid_status(*status.feeds_file.invalid_since, *feeds_file_error,
                                             current.feeds.size()) +
                   "; " + line;
        notify_status(line);

        switch (wait_for_next_pass(to_millis(settings.poll_interval))) {
        case WaitEnd::Interrupted:
            log_shutdown();
            return 0;
        case WaitEnd::PassRequested:
            log_info("received SIGHUP, starting the next pass now");
            break;
        case WaitEnd::Elapsed:
            break;
        }
    }
}

}  // namespace tarnwick
