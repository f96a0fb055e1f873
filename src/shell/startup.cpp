#include "shell/startup.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "common/version.h"
#include "retrieval/http_client.h"
#include "shell/dotenv.h"
#include "shell/run_modes.h"
#include "shell/settings.h"
#include "state/state.h"

namespace tarnwick {

int fatal(const Error& error) {
    // Log lines already written come first when both streams go to one place.
    std::fflush(stdout);
    std::string report = error.report();
    report += '\n';
    std::fputs(report.c_str(), stderr);
    return 1;
}

int run_tarnwick(int argc, char** argv) {
    bool health_check = false;
    bool version = false;
    std::optional<std::string_view> explain;  // --explain FEED
    bool explain_without_feed = false;
    // Arguments are matched whole and case-sensitively; others are ignored.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--health-check") health_check = true;
        if (arg == "--version" || arg == "-V") version = true;
        if (arg == "--explain") {
            if (i + 1 < argc)
                explain = argv[++i];
            else
                explain_without_feed = true;
        }
    }
    if (version) {
        // Before anything else: no .env, no log, no file read.
        std::fputs("tarnwick " TARNWICK_VERSION "\n", stdout);
        std::fflush(stdout);
        return 0;
    }

    if (explain_without_feed) return fatal(Error("--explain needs a feed: its url or its label"));

    load_dotenv();
    init_logging();

    const Settings settings = load_settings();
    auto feeds = load_feeds(settings.feeds_file);
    if (!feeds) return fatal(feeds.error());
    auto client = build_client(HttpClientOptions{.max_body_mb = settings.max_body_mb});
    if (!client) return fatal(client.error());
    const std::string legacy_feed_key = feeds->empty() ? std::string() : feeds->front().url;
    auto state = load_state(settings.state_file, legacy_feed_key);
    if (!state) return fatal(state.error());
    // A service that cannot save would post entries it then forgets, and
    // post them again after every restart; the health check never saves.
    if (!health_check) {
        if (auto writable = check_state_writable(settings.state_file); !writable) return fatal(writable.error());
    }

    // Its output is the explanation alone.
    if (explain) return run_explain(settings, *feeds, *client, *state, *explain);

    log_info("starting tarnwick", {{"version", kVersion},
                                   {"feeds", feeds->size()},
                                   {"state_file", settings.state_file},
                                   {"dry_run", settings.dry_run}});

    if (health_check) return run_health_check(settings, *feeds, *client);
    if (settings.run_once) return run_once_pass(settings, *feeds, *client, *state);
    return poll_loop(settings, std::move(*feeds), *client, *state);
}

}  // namespace tarnwick
