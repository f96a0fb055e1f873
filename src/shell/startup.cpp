#include "shell/startup.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/credentials.h"
#include "common/file_lock.h"
#include "common/log.h"
#include "common/version.h"
#include "http/http_client.h"
#include "shell/check.h"
#include "shell/command_line.h"
#include "shell/dotenv.h"
#include "shell/run_modes.h"
#include "shell/environment.h"
#include "shell/status_record.h"
#include "state/state.h"

namespace tarnwick {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// Blocks from 1 MiB up (large response bodies, above all) are mapped on
// their own and given back to the system when freed. glibc would otherwise
// raise this threshold after the first such block is freed, and serve later
// large bodies from the heap, where freed memory stays with the process.
// Fixing it also fixes the heap's trim threshold, which glibc would have
// raised with it: kept at twice the mapping threshold, as glibc does, so a
// buffer freed at the top of the heap on every save is not handed back and
// faulted in again each time.
constexpr int kMmapThresholdBytes = 1 << 20;
constexpr int kTrimThresholdBytes = 2 * kMmapThresholdBytes;

}  // namespace

int fatal(const Error& error) {
    // Log lines already written come first when both streams go to one place.
    std::fflush(stdout);
    // Start-up errors name feed and state paths and URLs: their secrets
    // stay out of the journal.
    std::string report = mask_error_credentials(error).report();
    // Under systemd the report lands in the journal: filed as an error.
    if (is_journal_stream(STDERR_FILENO)) report = with_journal_priority(report, syslog_priority(LogLevel::Error));
    report += '\n';
    std::fputs(report.c_str(), stderr);
    return 1;
}

int run_tarnwick(int argc, char** argv) {
    const CommandLine options = parse_command_line(std::vector<std::string_view>(argv + 1, argv + argc));
    if (options.version) {
        // Before anything else: no .env, no log, no file read.
        std::fputs("tarnwick " TARNWICK_VERSION "\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    if (options.help) {
        std::fputs(usage_text().c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }

    if (options.explain_without_feed) return fatal(Error("--explain needs a feed: its url or its label"));
    if (options.import_opml_without_file) return fatal(Error("--import-opml needs the OPML file to read"));

    load_dotenv();
    // Reads the status file alone: no log, no feeds or state file.
    if (options.status) return run_status(load_settings(), options.json);
    init_logging();

    (void)mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
    (void)mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
    const Settings settings = load_settings();
    if (options.import_opml) return run_import_opml(settings, *options.import_opml);
    auto loaded = load_feeds_file(settings.feeds_file);
    if (!loaded) return fatal(loaded.error());
    const std::vector<Feed>& feeds = loaded->file.feeds;
    if (options.export_opml) return run_export_opml(feeds);
    auto client = HttpClient::create(HttpClientOptions{.timeout = settings.http_timeout,
                                                  .max_body_mb = settings.max_body_mb,
                                                  .max_bodies_mb = settings.max_bodies_mb});
    if (!client) return fatal(client.error());
    // The modes that save take the state file for themselves before they
    // read it: a second process on the same file would post the same
    // entries again. The read-only modes take no lock.
    const bool saves = !options.explain && !options.check && !options.health_check;
    std::optional<FileLock> lock;
    if (saves) {
        auto taken = lock_state_file(settings.state_file);
        if (!taken) {
            // Most often a directory the service may not write: told as
            // the save that would fail. No other process holds the lock
            // here, so the probe disturbs nobody's save.
            if (auto writable = check_state_writable(settings.state_file); !writable)
                return fatal(writable.error());
            return fatal(taken.error());
        }
        if (!taken->held()) return fatal(state_in_use(settings.state_file, taken->holder()));
        lock = std::move(*taken);
    }
    const std::string legacy_feed_key = feeds.empty() ? std::string() : feeds.front().url;
    auto state = load_state(settings.state_file, legacy_feed_key);
    if (!state) return fatal(state.error());
    // Read-only: it neither probes nor writes the state file. Its output is
    // the explanation alone.
    if (options.explain) return run_explain(settings, feeds, *client, *state, *options.explain);
    if (options.check) {
        // The save probe below would disturb a save of the running service.
        if (auto writable = state_dir_writable(settings.state_file); !writable) return fatal(writable.error());
        return run_check(settings, *loaded, *state);
    }
    // A service that cannot save would post entries it then forgets, and
    // post them again after every restart; the health check never saves.
    if (!options.health_check) {
        if (auto writable = check_state_writable(settings.state_file); !writable) return fatal(writable.error());
    }

    log_info("starting tarnwick", {{"version", kVersion},
                                   {"feeds", feeds.size()},
                                   {"state_file", settings.state_file},
                                   {"dry_run", settings.dry_run}});
    if (!options.unknown.empty()) log_warn("ignoring unknown arguments", {{"arguments", join(options.unknown, " ")}});

    if (options.health_check) return run_health_check(settings, feeds, *client);
    warn_unpostable(settings, feeds, loaded->file.watchlist);
    if (settings.run_once) {
        // The poll loop warns at each of its own readings, the first one
        // right away; a single pass has only this one.
        warn_unknown_keys(settings.feeds_file, loaded->file);
        return run_once_pass(settings, loaded->file, *client, *state);
    }
    return poll_loop(settings, std::move(loaded->file), *client, *state);
}

}  // namespace tarnwick
