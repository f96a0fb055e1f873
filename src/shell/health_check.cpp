#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/credentials.h"
#include "common/interrupt.h"
#include "common/log.h"
#include "common/service_manager.h"
#include "common/sys.h"
#include "common/text.h"
#include "compose/webhook.h"
#include "readers/dates.h"
#include "retrieval/fetch.h"
#include "http/fetch_window.h"
#include "http/http_client.h"
#include "retrieval/page_watch.h"
#include "selection/keys.h"
#include "shell/run_modes.h"
#include "shell/environment.h"
#include "state/state.h"

namespace tarnwick {

namespace {

constexpr uint32_t kFailStreakProblem = 5;
constexpr int64_t kStaleDays = 45;
constexpr size_t kReportLines = 15;
constexpr size_t kErrorChars = 90;

// The outermost message's first line, at most 90 characters, credentials
// masked before the cut so that no cut URL escapes the masking.
std::string error_line(const Error& error) {
    const std::string masked = mask_urls_in_text(error.message());
    std::string_view text = masked;
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r')) text.remove_suffix(1);
    return sanitize_utf8(text.substr(0, utf8_prefix_bytes(text, kErrorChars)));
}

// Whole days since the newest parseable entry date, if any entry has one.
std::optional<int64_t> days_since_newest(const Channel& channel, int64_t now) {
    std::optional<int64_t> newest;
    for (const Item& item : channel.items) {
        if (!item.pub_date) continue;
        if (auto dt = parse_rfc2822(*item.pub_date)) newest = std::max(newest.value_or(dt->unix_seconds), dt->unix_seconds);
    }
    if (!newest) return std::nullopt;
    int64_t age;
    if (__builtin_sub_overflow(now, *newest, &age)) return std::nullopt;
    return age / kSecondsPerDay;
}

struct HealthProblem {
    std::string label;
    std::string problem;
};

// A feed failing this often is reported without being fetched.
bool fetched(const Feed& feed, const State& state) {
    if (!feed.enabled) return false;
    auto it = state.feeds.find(state_key(feed));
    return it == state.feeds.end() || it->second.fail_streak < kFailStreakProblem;
}

void examine(const Feed& feed, const State& state, FetchWindow& window, size_t position,
             std::vector<HealthProblem>& problems) {
    const std::string label = display_name(feed);
    auto add = [&](std::string problem) { problems.push_back({label, std::move(problem)}); };

    if (auto it = state.feeds.find(state_key(feed)); it != state.feeds.end()) {
        const FeedState& fs = it->second;
        if (fs.paused_until && now_unix() < *fs.paused_until) add("held by the burst guard");
        if (fs.fail_streak >= kFailStreakProblem) {
            add(fmt::format("{} failed polls in a row", fs.fail_streak));
            return;
        }
    }

    HttpAnswer answer = window.take(position, fetch_request(feed.url));
    if (feed.page_watch) {
        Result<std::string> page = read_page_answer(feed.url, std::move(answer));
        if (!page)
            add(error_line(page.error()));
        else if (watch_page(feed.url, *page, *feed.page_watch).items.empty())
            add("page watch found no entries");
        return;
    }

    Result<Channel> channel = read_feed_answer(feed.url, std::move(answer));
    if (!channel) {
        add(error_line(channel.error()));
    } else if (channel->items.empty()) {
        add("feed parsed to zero items");
    } else if (auto days = days_since_newest(*channel, now_unix()); days && *days > kStaleDays) {
        add(fmt::format("nothing published for {} days", *days));
    }
}

// The default webhook, else the first start-up feed's own webhook.
std::string report_target(const Settings& settings, const std::vector<Feed>& start_feeds) {
    if (!settings.default_webhook.empty()) return settings.default_webhook;
    if (!start_feeds.empty() && start_feeds.front().webhook) return *start_feeds.front().webhook;
    return "";
}

}  // namespace

int run_health_check(const Settings& settings, const std::vector<Feed>& start_feeds, HttpClient& client) {
    // A stop from a service manager or a timer's timeout ends the check
    // cleanly: the fetches under way are cut, and no report of half the
    // feeds is posted.
    (void)install_interrupt_handler();
    Result<LoadedFeedsFile> loaded = load_feeds_file(settings.feeds_file);
    if (!loaded) return fatal(loaded.error());
    warn_unknown_keys(settings.feeds_file, loaded->file);
    const std::vector<Feed>* feeds = &loaded->file.feeds;
    // Only read: the health check never writes the state file.
    Result<State> state = load_state(settings.state_file, "");
    if (!state) return fatal(state.error());

    std::vector<HealthProblem> problems;
    size_t affected = 0;
    // The fetches go out ahead through one window, without validators;
    // the feeds are examined in file order.
    std::vector<FetchWindow::Ahead> ahead;
    for (size_t i = 0; i < feeds->size(); ++i)
        if (fetched((*feeds)[i], *state)) ahead.push_back({i});
    FetchWindow window(client, std::move(ahead), settings.fetch_concurrency,
                       [&](size_t i) { return std::optional(fetch_request((*feeds)[i].url)); });
    for (size_t i = 0; i < feeds->size(); ++i) {
        const Feed& feed = (*feeds)[i];
        if (!feed.enabled) continue;
        if (interrupt_pending()) break;
        size_t before = problems.size();
        examine(feed, *state, window, i, problems);
        if (problems.size() > before) ++affected;
    }

    if (interrupt_pending()) {
        log_info(shutdown_message());
        notify_stopping();
        return 0;
    }

    if (problems.empty()) {
        log_info("health check: all feeds healthy", {{"feeds", feeds->size()}});
        return 0;
    }

    std::string report =
        fmt::format("*Feed health check*: {} of {} feeds need attention.", affected, feeds->size());
    for (size_t i = 0; i < problems.size() && i < kReportLines; ++i)
        report += fmt::format("\n- {}: {}", problems[i].label, problems[i].problem);
    if (problems.size() > kReportLines) report += fmt::format("\n- and {} more", problems.size() - kReportLines);

    log_warn("health check found problems", {{"problems", problems.size()}});

    std::string target = report_target(settings, start_feeds);
    if (!settings.dry_run && !target.empty()) {
        PostOutcome outcome = post_to_webhook(client, target, report);
        // The post's own error may carry the response body: it is not shown.
        if (!std::holds_alternative<Delivered>(outcome)) return fatal(Error("could not post the health report"));
        return 0;
    }
    log_info("health check (not posted):\n" + report);
    return 0;
}

}  // namespace tarnwick
