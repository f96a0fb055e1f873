#include "shell/environment.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "common/log.h"
#include "common/sys.h"
#include "common/text.h"

namespace tarnwick {

namespace {

// A variable whose value is usable text: unset and non-UTF-8 values are
// treated alike, as absent.
std::optional<std::string> env_text(const char* name) {
    std::optional<std::string> value = env_var(name);
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::string env_path(const char* name, const char* default_value) {
    std::optional<std::string> value = env_text(name);
    return value ? std::move(*value) : std::string(default_value);
}

// An unsigned decimal integer with an optional leading '+' and nothing
// else: no blanks, no '-', no fraction. Values beyond 64 bits do not parse.
std::optional<uint64_t> env_unsigned(const char* name) {
    std::optional<std::string> value = env_text(name);
    if (!value) return std::nullopt;
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

// The service defines no upper bound for the two intervals; this one only
// keeps "now + interval" representable in any clock's nanoseconds (about
// 292 years), so that a huge value means "practically never" instead of
// overflowing into a negative wait.
constexpr std::chrono::seconds kMaxInterval{100LL * 366 * 24 * 3600};

std::chrono::seconds poll_interval_from_minutes(uint64_t minutes) {
    // 0 minutes counts as 1: the loop never spins.
    minutes = std::clamp<uint64_t>(minutes, 1, static_cast<uint64_t>(kMaxInterval.count() / 60));
    return std::chrono::seconds(static_cast<int64_t>(minutes) * 60);
}

std::chrono::milliseconds post_interval_from_ms(uint64_t ms) {
    constexpr auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxInterval).count();
    return std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(ms, max_ms)));
}

// Beyond any body or window size that makes sense, and small enough that
// the body limit in bytes cannot overflow.
constexpr uint64_t kMaxBodyMb = uint64_t{1} << 20;
constexpr uint64_t kMaxConcurrency = 1024;
constexpr uint64_t kMaxTimeoutSecs = 3600;
constexpr uint64_t kMaxRoomPostsPerMinute = 1'000'000;

}  // namespace

std::string default_status_file(const std::string& state_file) {
    const size_t slash = state_file.rfind('/');
    if (slash == std::string::npos) return "status.json";
    return state_file.substr(0, slash + 1) + "status.json";
}

bool env_flag(const char* name, bool default_value) {
    std::optional<std::string> value = env_text(name);
    if (!value) return default_value;
    std::string word = ascii_lower(trim_unicode_whitespace(*value));
    return word == "1" || word == "true" || word == "yes" || word == "on";
}

Result<LoadedFeedsFile> load_feeds_file(const std::string& path) {
    auto read = read_file_if_exists(path);
    if (!read) return fail("reading " + path, std::move(read).error());
    LoadedFeedsFile loaded;
    if (!*read) {
        // No feeds file: the single feed of FEED_URL, if any.
        std::optional<std::string> url = env_text("FEED_URL");
        if (!url || trim_unicode_whitespace(*url).empty()) return loaded;
        Feed feed;
        feed.url = std::move(*url);
        feed.label = env_text("FEED_LABEL");
        loaded.file.feeds.push_back(std::move(feed));
        return loaded;
    }
    const std::string& text = **read;
    if (!is_valid_utf8(text)) return fail("reading " + path, not_utf8_error());
    auto parsed = parse_feeds_file(text);
    if (!parsed) return fail("parsing " + path, std::move(parsed).error());
    loaded.file = std::move(*parsed);
    loaded.found = true;
    return loaded;
}

Result<std::vector<Feed>> load_feeds(const std::string& path) {
    Result<LoadedFeedsFile> loaded = load_feeds_file(path);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    return std::move(loaded->file.feeds);
}

void warn_unknown_keys(const std::string& path, const FeedsFile& file) {
    if (file.unknown_key_count == 0) return;
    log_warn("unknown keys in feeds file; ignored", {{"path", path}, {"keys", describe_unknown_keys(file)}});
}

Settings load_settings() {
    Settings s;
    s.dry_run = env_flag("DRY_RUN", false);
    s.feeds_file = env_path("FEEDS_FILE", "feeds.json");
    if (std::optional<std::string> hook = env_text("GCHAT_WEBHOOK_URL");
        hook && !trim_unicode_whitespace(*hook).empty())
        s.default_webhook = std::move(*hook);  // kept untrimmed, as given
    if (std::optional<uint64_t> minutes = env_unsigned("POLL_INTERVAL_MINUTES"))
        s.poll_interval = poll_interval_from_minutes(*minutes);
    if (std::optional<uint64_t> ms = env_unsigned("POST_INTERVAL_MS")) s.post_interval = post_interval_from_ms(*ms);
    s.state_file = env_path("STATE_FILE", "state.json");
    s.seed_on_first_run = env_flag("SEED_ON_FIRST_RUN", true);
    s.run_once = env_flag("RUN_ONCE", false);
    // 0 counts as 1 for these: a limit of nothing would refuse every body,
    // a window of nothing would fetch nothing, and a timeout of nothing
    // would end every request at once.
    if (std::optional<uint64_t> mb = env_unsigned("MAX_BODY_MB")) s.max_body_mb = std::clamp<uint64_t>(*mb, 1, kMaxBodyMb);
    s.max_bodies_mb = 2 * s.max_body_mb;
    if (std::optional<uint64_t> mb = env_unsigned("MAX_BODIES_MB"))
        s.max_bodies_mb = std::clamp<uint64_t>(*mb, 1, kMaxBodyMb);
    if (std::optional<uint64_t> secs = env_unsigned("HTTP_TIMEOUT_SECS"))
        s.http_timeout = std::chrono::seconds(std::clamp<uint64_t>(*secs, 1, kMaxTimeoutSecs));
    if (std::optional<uint64_t> n = env_unsigned("FETCH_CONCURRENCY"))
        s.fetch_concurrency = static_cast<size_t>(std::clamp<uint64_t>(*n, 1, kMaxConcurrency));
    // 0 counts as 1: a room that takes nothing would never be posted to.
    if (std::optional<uint64_t> n = env_unsigned("ROOM_POSTS_PER_MINUTE"))
        s.room_posts_per_minute = static_cast<size_t>(std::clamp<uint64_t>(*n, 1, kMaxRoomPostsPerMinute));
    s.idempotent_posts = env_flag("IDEMPOTENT_POSTS", false);
    if (std::optional<uint64_t> hours = env_unsigned("MAX_POLL_DELAY_HOURS"))
        s.max_poll_delay = std::chrono::seconds(
            static_cast<int64_t>(std::min<uint64_t>(*hours, static_cast<uint64_t>(kMaxInterval.count() / 3600)) * 3600));
    s.status_file = env_path("STATUS_FILE", "");
    if (!env_text("STATUS_FILE")) s.status_file = default_status_file(s.state_file);
    s.metrics_file = env_path("METRICS_FILE", "");
    return s;
}

}  // namespace tarnwick
