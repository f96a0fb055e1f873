// Environment settings: every parsing rule, and load_feeds with its errors
// and its FEED_URL fallback.
#include "shell/environment.h"

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;

// The variables these tests depend on. The fixture unsets all of them so values from the shell
// running the tests cannot change the results.
constexpr const char* kSettingsVariables[] = {
    "DRY_RUN",  "FEEDS_FILE", "GCHAT_WEBHOOK_URL", "POLL_INTERVAL_MINUTES", "POST_INTERVAL_MS",
    "STATE_FILE", "SEED_ON_FIRST_RUN", "RUN_ONCE", "FEED_URL", "FEED_LABEL", "MAX_BODY_MB", "FETCH_CONCURRENCY",
    "MAX_BODIES_MB", "HTTP_TIMEOUT_SECS", "ROOM_POSTS_PER_MINUTE", "IDEMPOTENT_POSTS", "MAX_POLL_DELAY_HOURS"};

// Every settings variable unset, and FEEDS_FILE pointing into a fresh
// directory, so that no file of the working directory leaks in.
class SettingsTest : public ::testing::Test {
protected:
    // FEEDS_FILE points at a not-yet-written file in a fresh temporary directory. A test that
    // writes it there controls the feed list, and a test that does not gets nothing from that
    // file.
    SettingsTest() {
        for (const char* name : kSettingsVariables) env.unset(name);
        env.set("FEEDS_FILE", dir.file("feeds.json"));
    }

    EnvGuard env;
    TempDir dir;
};

// env_flag trims blanks, Unicode ones included, and lowers the case before comparing with 1, true,
// yes and on. Every other text, empty included, is false. Only an unset variable or bytes that are
// not UTF-8 give the default.
TEST_F(SettingsTest, FlagsAreTrueOnlyForTheFourWordsAfterTrimmingAndLowering) {
    struct Case {
        const char* name;
        std::optional<std::string> value;  // nullopt: unset
        bool default_value;
        bool want;
    } cases[] = {
        {"unset gives the default true", std::nullopt, true, true},
        {"unset gives the default false", std::nullopt, false, false},
        {"1", "1", false, true},
        {"true", "true", false, true},
        {"TRUE", "TRUE", false, true},
        {"Yes with blanks", "  Yes \t", false, true},
        {"on", "on", false, true},
        {"On with Unicode blanks", "\xC2\xA0On\xE2\x80\x83", false, true},
        {"y", "y", true, false},
        {"0", "0", true, false},
        {"false", "false", true, false},
        {"no", "no", true, false},
        {"empty", "", true, false},
        {"2", "2", true, false},
        {"truthy", "truee", true, false},
        {"not UTF-8 gives the default", "\xFF", true, true},
    };
    for (const Case& c : cases) {
        if (c.value)
            env.set("DRY_RUN", *c.value);
        else
            env.unset("DRY_RUN");
        EXPECT_EQ(env_flag("DRY_RUN", c.default_value), c.want) << c.name;
    }
}

// The poll interval is in minutes and the post interval in milliseconds. Digits with at most one
// leading plus are accepted, so +5 gives 300s and 5ms, and 007 gives 420s. Anything else falls
// back to 1800s and 1200ms. Zero minutes is raised to one minute (60s), but a zero post interval
// stays 0ms.
TEST_F(SettingsTest, IntervalsTakeOnlyPlainUnsignedIntegers) {
    struct Case {
        const char* value;
        std::chrono::seconds poll;
        std::chrono::milliseconds post;
    } cases[] = {
        {"0", 60s, 0ms},
        {"1", 60s, 1ms},
        {"+5", 300s, 5ms},
        {"007", 420s, 7ms},
        {" 5", 1800s, 1200ms},
        {"5 ", 1800s, 1200ms},
        {"-1", 1800s, 1200ms},
        {"-0", 1800s, 1200ms},
        {"1.5", 1800s, 1200ms},
        {"1e3", 1800s, 1200ms},
        {"+", 1800s, 1200ms},
        {"++5", 1800s, 1200ms},
        {"+-5", 1800s, 1200ms},
        {"", 1800s, 1200ms},
        {"five", 1800s, 1200ms},
        {"18446744073709551616", 1800s, 1200ms},  // beyond 64 bits: unparsable
    };
    for (const Case& c : cases) {
        env.set("POLL_INTERVAL_MINUTES", c.value);
        env.set("POST_INTERVAL_MS", c.value);
        Settings s = load_settings();
        EXPECT_EQ(s.poll_interval, c.poll) << '"' << c.value << '"';
        EXPECT_EQ(s.post_interval, c.post) << '"' << c.value << '"';
    }
}

// Zero is raised to one for all five settings, +8 is read as 8, and malformed text falls back to
// the defaults 64, 16, 128, 30s and 60. The largest 64-bit value is clamped per setting to 1<<20,
// 1024, 1<<20, 3600s and 1,000,000.
TEST_F(SettingsTest, BodyLimitsFetchWindowAndTimeoutTakePlainUnsignedIntegersWithZeroAsOne) {
    struct Case {
        const char* value;
        uint64_t max_body_mb;
        size_t concurrency;
        uint64_t max_bodies_mb;
        std::chrono::seconds timeout;
        size_t room_posts;
    } cases[] = {
        {"0", 1, 1, 1, 1s, 1},
        {"1", 1, 1, 1, 1s, 1},
        {"+8", 8, 8, 8, 8s, 8},
        {"200", 200, 200, 200, 200s, 200},
        {" 8", 64, 16, 128, 30s, 60},
        {"-1", 64, 16, 128, 30s, 60},
        {"2.5", 64, 16, 128, 30s, 60},
        {"", 64, 16, 128, 30s, 60},
        {"lots", 64, 16, 128, 30s, 60},
        // Huge values are capped: the limits in bytes must not overflow.
        {"18446744073709551615", uint64_t{1} << 20, 1024, uint64_t{1} << 20, 3600s, 1'000'000},
    };
    for (const Case& c : cases) {
        for (const char* name : {"MAX_BODY_MB", "FETCH_CONCURRENCY", "MAX_BODIES_MB", "HTTP_TIMEOUT_SECS",
                                 "ROOM_POSTS_PER_MINUTE"})
            env.set(name, c.value);
        Settings s = load_settings();
        EXPECT_EQ(s.max_body_mb, c.max_body_mb) << '"' << c.value << '"';
        EXPECT_EQ(s.fetch_concurrency, c.concurrency) << '"' << c.value << '"';
        EXPECT_EQ(s.max_bodies_mb, c.max_bodies_mb) << '"' << c.value << '"';
        EXPECT_EQ(s.http_timeout, c.timeout) << '"' << c.value << '"';
        EXPECT_EQ(s.room_posts_per_minute, c.room_posts) << '"' << c.value << '"';
    }
    // Unset, the budget of bodies held at once is twice the largest body.
    env.unset("MAX_BODIES_MB");
    env.set("MAX_BODY_MB", "10");
    EXPECT_EQ(load_settings().max_bodies_mb, 20u);
}

// Unlike the poll interval, zero hours is kept as 0s. +2 gives 2 × 3600 = 7200s, and malformed
// text gives the 24-hour default of 86400s.
TEST_F(SettingsTest, MaxPollDelayIsWholeHoursZeroAllowed) {
    const struct {
        const char* value;
        std::chrono::seconds delay;
    } cases[] = {{"0", 0s}, {"+2", 7200s}, {"-1", 86400s}, {"1.5", 86400s}, {"", 86400s}};
    for (const auto& c : cases) {
        env.set("MAX_POLL_DELAY_HOURS", c.value);
        EXPECT_EQ(load_settings().max_poll_delay, c.delay) << '"' << c.value << '"';
    }
    // Capped like the intervals: now plus the delay stays representable.
    env.set("MAX_POLL_DELAY_HOURS", "18446744073709551615");
    // A century of 366-day years bounds the clamped delay from above.
    EXPECT_LE(load_settings().max_poll_delay, std::chrono::hours(24 * 366 * 100));
}

// The largest value in minutes or milliseconds is clamped rather than wrapped into a negative
// duration. Adding it to the steady clock's current time and converting to nanoseconds must still
// give a positive count.
TEST_F(SettingsTest, HugeIntervalsStayPositiveInsteadOfOverflowing) {
    env.set("POLL_INTERVAL_MINUTES", "18446744073709551615");
    env.set("POST_INTERVAL_MS", "18446744073709551615");
    Settings s = load_settings();
    // At least a century, and representable in nanoseconds after "now".
    EXPECT_GE(s.poll_interval, std::chrono::hours(24 * 365 * 100));
    EXPECT_GE(s.post_interval, std::chrono::hours(24 * 365 * 100));
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(now + s.poll_interval).count(), 0);
    EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(now + s.post_interval).count(), 0);
}

TEST_F(SettingsTest, UnsetVariablesGiveTheDefaults) {
    env.unset("FEEDS_FILE");
    // Relative "feeds.json" must not exist where the test runs.
    ASSERT_FALSE(std::filesystem::exists("feeds.json"));
    Settings s = load_settings();
    auto feeds = load_feeds(s.feeds_file);
    ASSERT_OK(feeds);
    EXPECT_TRUE(feeds->empty());
    EXPECT_EQ(s.feeds_file, "feeds.json");
    EXPECT_EQ(s.default_webhook, "");
    EXPECT_EQ(s.state_file, "state.json");
    EXPECT_EQ(s.poll_interval, 1800s);
    EXPECT_EQ(s.post_interval, 1200ms);
    EXPECT_TRUE(s.seed_on_first_run);
    EXPECT_FALSE(s.run_once);
    EXPECT_FALSE(s.dry_run);
    EXPECT_EQ(s.max_body_mb, 64u);
    EXPECT_EQ(s.max_bodies_mb, 128u);
    EXPECT_EQ(s.fetch_concurrency, 16u);
    EXPECT_EQ(s.http_timeout, 30s);
    EXPECT_EQ(s.room_posts_per_minute, 60u);
    EXPECT_FALSE(s.idempotent_posts);
    EXPECT_EQ(s.max_poll_delay, 24h);
}

TEST_F(SettingsTest, ReadsEveryVariable) {
    write_file(dir.file("feeds.json"), R"({"feeds": [{"url": "a"}, {"url": "b", "enabled": false}]})");
    env.set("DRY_RUN", "yes");
    env.set("GCHAT_WEBHOOK_URL", "https://chat.example/hook?key=k");
    env.set("POLL_INTERVAL_MINUTES", "2");
    env.set("POST_INTERVAL_MS", "50");
    env.set("STATE_FILE", " my state.json ");
    env.set("SEED_ON_FIRST_RUN", "off");
    env.set("RUN_ONCE", "1");
    env.set("IDEMPOTENT_POSTS", "true");
    Settings s = load_settings();
    auto feeds = load_feeds(s.feeds_file);
    ASSERT_OK(feeds);
    // load_feeds keeps the feed marked enabled false in its list, so the count is 2.
    ASSERT_EQ(feeds->size(), 2u);
    EXPECT_EQ((*feeds)[0].url, "a");
    EXPECT_EQ((*feeds)[1].url, "b");
    EXPECT_EQ(s.feeds_file, dir.file("feeds.json"));
    EXPECT_EQ(s.default_webhook, "https://chat.example/hook?key=k");
    EXPECT_EQ(s.state_file, " my state.json ");  // paths are not trimmed
    EXPECT_EQ(s.poll_interval, 120s);
    EXPECT_EQ(s.post_interval, 50ms);
    EXPECT_FALSE(s.seed_on_first_run);
    EXPECT_TRUE(s.run_once);
    EXPECT_TRUE(s.dry_run);
    EXPECT_TRUE(s.idempotent_posts);
}

// Unset uses the default true, but an empty value is just another word that is not true, so
// seeding turns off.
TEST_F(SettingsTest, SeedingIsOnWhenUnsetButOffWhenEmpty) {
    struct Case {
        std::optional<std::string> value;
        bool want;
    } cases[] = {{std::nullopt, true}, {"", false}, {"no", false}, {" TRUE ", true}};
    for (const Case& c : cases) {
        if (c.value)
            env.set("SEED_ON_FIRST_RUN", *c.value);
        else
            env.unset("SEED_ON_FIRST_RUN");
        Settings s = load_settings();
        EXPECT_EQ(s.seed_on_first_run, c.want) << (c.value ? *c.value : "unset");
    }
}

// The webhook is cleared when it is blank after trimming or is not UTF-8. Otherwise the raw value
// is kept, surrounding blanks included.
TEST_F(SettingsTest, WebhookIsEmptyWhenBlankAndOtherwiseKeptWithItsBlanks) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        const char* want;
    } cases[] = {
        {"unset", std::nullopt, ""},
        {"empty", "", ""},
        {"blanks only", " \t\n ", ""},
        {"not UTF-8", "https://chat.example/\xFF", ""},
        {"address with blanks", "  https://chat.example/hook?key=k ", "  https://chat.example/hook?key=k "},
    };
    for (const Case& c : cases) {
        if (c.value)
            env.set("GCHAT_WEBHOOK_URL", *c.value);
        else
            env.unset("GCHAT_WEBHOOK_URL");
        Settings s = load_settings();
        EXPECT_EQ(s.default_webhook, c.want) << c.name;
    }
}

// Empty paths stay empty strings. load_feeds, given an empty path, builds the single feed from
// FEED_URL.
TEST_F(SettingsTest, PathsAreTakenAsGivenAndAnEmptyFeedsPathFallsBackToFeedUrl) {
    env.set("STATE_FILE", "");
    env.set("FEEDS_FILE", "");
    env.set("FEED_URL", "https://a.example/rss");
    Settings s = load_settings();
    EXPECT_EQ(s.state_file, "");
    EXPECT_EQ(s.feeds_file, "");
    auto feeds = load_feeds(s.feeds_file);
    ASSERT_OK(feeds);
    ASSERT_EQ(feeds->size(), 1u);
    EXPECT_EQ((*feeds)[0].url, "https://a.example/rss");

    env.set("STATE_FILE", "\xFF.json");  // not UTF-8: the default
    Settings t = load_settings();
    EXPECT_EQ(t.state_file, "state.json");
}

// With the feeds file absent, a FEED_URL that is set, UTF-8 and not blank after trimming yields
// one feed whose url is the raw, untrimmed value. FEED_LABEL counts only alongside it, and an
// empty label is kept as a present label rather than dropped.
TEST_F(SettingsTest, MissingFeedsFileGivesTheFeedUrlFeedOrNothing) {
    const std::string path = dir.file("absent.json");
    struct Case {
        const char* name;
        std::optional<std::string> url;
        std::optional<std::string> label;
        size_t count;
        std::optional<std::string> want_label;
    } cases[] = {
        {"no FEED_URL", std::nullopt, "ignored", 0, std::nullopt},
        {"empty FEED_URL", "", std::nullopt, 0, std::nullopt},
        {"blank FEED_URL", " \t ", std::nullopt, 0, std::nullopt},
        {"FEED_URL not UTF-8", "https://a.example/\xFF", std::nullopt, 0, std::nullopt},
        {"FEED_URL without label", " https://a.example/rss ", std::nullopt, 1, std::nullopt},
        {"FEED_URL with empty label", "https://a.example/rss", "", 1, ""},
        {"FEED_URL with label", "https://a.example/rss", " News ", 1, " News "},
    };
    for (const Case& c : cases) {
        if (c.url)
            env.set("FEED_URL", *c.url);
        else
            env.unset("FEED_URL");
        if (c.label)
            env.set("FEED_LABEL", *c.label);
        else
            env.unset("FEED_LABEL");
        auto feeds = load_feeds(path);
        ASSERT_OK(feeds);
        ASSERT_EQ(feeds->size(), c.count) << c.name;
        if (c.count == 0) continue;
        Feed want;
        want.url = *c.url;  // untrimmed
        want.label = c.want_label;
        EXPECT_EQ((*feeds)[0], want) << c.name;  // every other field at its default
        // display_name gives the label whenever one is present, even an empty one, and otherwise
        // falls back to the url.
        EXPECT_EQ(display_name((*feeds)[0]), c.want_label ? *c.want_label : *c.url) << c.name;
    }
}

// A feeds file that exists but cannot be read or parsed is an error, never a reason to fall back
// to FEED_URL. The error has exactly two levels: the outer names the step and the path, and the
// cause carries the underlying message.
TEST_F(SettingsTest, UnreadableOrBrokenFeedsFilesFailWithThePathAndTheCause) {
    env.set("FEED_URL", "https://a.example/rss");  // never used when the file exists
    write_file(dir.file("latin1.json"), "{\"feeds\": [{\"url\": \"caf\xE9\"}]}");
    // In the second line of this JSON, two blanks and {"url": "a" put the comma at column 14, so
    // the closing brace the parser rejects is at column 15.
    write_file(dir.file("broken.json"), "{\"feeds\": [\n  {\"url\": \"a\",}\n]}");
    // A directory at the path fails while reading, before any parsing.
    std::filesystem::create_directory(dir.file("adir"));
    struct Case {
        std::string path;
        std::string outer;
        std::string cause;
    } cases[] = {
        {dir.file("adir"), "reading " + dir.file("adir"), "Is a directory (os error 21)"},
        {dir.file("latin1.json"), "reading " + dir.file("latin1.json"), "stream did not contain valid UTF-8"},
        {dir.file("broken.json"), "parsing " + dir.file("broken.json"), "trailing comma at line 2 column 15"},
    };
    for (const Case& c : cases) {
        auto feeds = load_feeds(c.path);
        ASSERT_FALSE(feeds.has_value()) << c.path;
        EXPECT_EQ(feeds.error().message(), c.outer);
        ASSERT_NE(feeds.error().cause(), nullptr) << c.path;
        EXPECT_EQ(feeds.error().cause()->message(), c.cause);
        EXPECT_EQ(feeds.error().cause()->cause(), nullptr);
    }
}

}  // namespace
}  // namespace tarnwick
