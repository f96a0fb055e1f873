#include "shell/startup.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/credentials.h"
#include "common/log.h"
#include "common/version.h"
#include "retrieval/http_client.h"
#include "shell/check.h"
#include "shell/command_line.h"
#include "shell/dotenv.h"
#include "shell/run_modes.h"
#include "shell/settings.h"
#include "shell/status_record.h"
#include "state/state.h"

namespace tarnwick {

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

    const Settings settings = load_settings();
    if (options.import_opml) return run_import_opml(settings, *options.import_opml);
    auto feeds = load_feeds(settings.feeds_file);
    if (!feeds) return fatal(feeds.error());
    if (options.export_opml) return run_export_opml(*feeds);
    auto client = build_client(HttpClientOptions{.max_body_mb = settings.max_body_mb});
    if (!client) return fatal(client.error());
    const std::string legacy_feed_key = feeds->empty() ? std::string() : feeds->front().url;
    auto state = load_state(settings.state_file, legacy_feed_key);
    if (!state) return fatal(state.error());
    // Read-only: it neither probes nor writes the state file. Its output is
    // the explanation alone.
    if (options.explain) return run_explain(settings, *feeds, *client, *state, *options.explain);
    if (options.check) {
        // The save probe below would disturb a save of the running service.
        if (auto writable = state_dir_writable(settings.state_file); !writable) return fatal(writable.error());
        return run_check(settings, *feeds, *state);
    }
    // A service that cannot save would post entries it then forgets, and
    // post them again after every restart; the health check never saves.
    if (!options.health_check) {
        if (auto writable = check_state_writable(settings.state_file); !writable) return fatal(writable.error());
    }

    log_info("starting tarnwick", {{"version", kVersion},
                                   {"feeds", feeds->size()},
                                   {"state_file", settings.state_file},
                                   {"dry_run", settings.dry_run}});

    if (options.health_check) return run_health_check(settings, *feeds, *client);
    if (settings.run_once) return run_once_pass(settings, *feeds, *client, *state);
    return poll_loop(settings, std::move(*feeds), *client, *state);
}

}  // namespace tarnwick
