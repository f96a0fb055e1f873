/*
 * Tests how seen keys are normalized and repaired. normalize_key trims white space, including
 * Unicode spaces. For text with a "://" separator followed by a path that is more than slashes, it
 * keeps only the path without its trailing slashes; other text comes back trimmed but otherwise
 * unchanged. repair_seen_keys rewrites a feed's set only when that set holds a full-address key,
 * merges the collisions and logs one warning with the total merged count. migrate_legacy_state
 * files a flat set under a single feed without changing it.
 */
#include <gtest/gtest.h>

#include <string>

#include "state/state.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::LogCapture;

TEST(NormalizeKey, DropsSchemeAndHostFromAddressesWithAPath) {
    struct Case {
        const char* name;
        std::string input;
        std::string want;
    };
    // A path made only of slashes keeps the whole address, so a site root never becomes an empty
    // key. Only the first "://" counts, so an address inside the query stays part of the path.
    const Case cases[] = {
        {"trailing slash removed", "https://example.com/a/b/", "/a/b"},
        {"http and https agree", "http://example.org/a/b", "/a/b"},
        {"blanks trimmed, query and fragment kept", " https://example.com/p?id=7#top ", "/p?id=7#top"},
        {"path of only slashes keeps the text", "https://example.com/", "https://example.com/"},
        {"many trailing slashes of a root path", "https://example.com///", "https://example.com///"},
        {"no path", "https://example.com", "https://example.com"},
        {"urn unchanged", "urn:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427",
         "urn:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
        {"no scheme separator", "example.com/news/1", "example.com/news/1"},
        {"every trailing slash removed", "https://example.com/a//", "/a"},
        {"first separator counts", "https://a.example/x?u=https://b.example/y", "/x?u=https://b.example/y"},
        {"unicode white space trimmed", "\u00a0\u2003https://example.com/p\u3000", "/p"},
        {"blank text", " \t\n", ""},
        {"empty text", "", ""},
        {"separator with nothing after it", "https://", "https://"},
        {"separator then a path", ":///x/", "/x"},
        {"non-ASCII path kept as is", "https://example.com/caf\u00e9/", "/caf\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_key(c.input), c.want) << c.name;
}

TEST(RepairSeenKeys, MergesAFullAddressWithItsPathFormAndLogsTheCount) {
    State state;
    state.feeds["U"].seen = {"/a/b", "https://example.com/a/b/", "/c"};
    state.feeds["U"].burst_strikes = 3;
    LogCapture logs;
    repair_seen_keys(state);
    EXPECT_EQ(state.feeds["U"].seen, (KeySet{"/a/b", "/c"}));
    EXPECT_EQ(state.feeds["U"].burst_strikes, 3u);
    auto warns = logs.with_message("repaired state keys written in an older format");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, LogLevel::Warn);
    ASSERT_NE(warns[0].field("merged"), nullptr);
    EXPECT_EQ(*warns[0].field("merged"), "1");
}

TEST(RepairSeenKeys, CountsMergesAcrossEveryFeed) {
    State state;
    state.feeds["a"].seen = {"http://x.example/p", "https://y.example/p/"};
    state.feeds["b"].seen = {"/q", "https://x.example/q", "https://x.example/r"};
    LogCapture logs;
    repair_seen_keys(state);
    EXPECT_EQ(state.feeds["a"].seen, (KeySet{"/p"}));
    EXPECT_EQ(state.feeds["b"].seen, (KeySet{"/q", "/r"}));
    auto warns = logs.with_message("repaired state keys written in an older format");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(*warns[0].field("merged"), "2");
}

TEST(RepairSeenKeys, RewritesEachMemberByItsOwnForm) {
    struct Case {
        const char* name;
        KeySet seen;
        KeySet want;
    };
    // A key is split at its last bar. If the part before the bar is an address, only that part is
    // normalized; otherwise the whole key is. Once a set needs repair, every member is normalized,
    // which trims "  padded  ".
    const Case cases[] = {
        {"guid+date key keeps its date part",
         {"https://example.com/post/7/|Fri, 9 Jan 2026 08:05:00 +0100"},
         {"/post/7|Fri, 9 Jan 2026 08:05:00 +0100"}},
        {"the last bar splits", {"https://e.example/a|b|c"}, {"/a|b|c"}},
        {"only the date part is an address: the whole member is normalised",
         {"guid-7|https://example.com/x/y/"},
         {"/x/y"}},
        {"a key without an address beside an old-form one is normalised too",
         {"  padded  ", "http://e.example/z"},
         {"/z", "padded"}},
        {"distinct results are all kept", {"https://e.example/1", "https://e.example/2"}, {"/1", "/2"}},
    };
    for (const auto& c : cases) {
        State state;
        state.feeds["f"].seen = c.seen;
        repair_seen_keys(state);
        EXPECT_EQ(state.feeds["f"].seen, c.want) << c.name;
    }
}

TEST(RepairSeenKeys, LeavesSetsWithoutOldFormKeysUntouchedAndSilent) {
    State state;
    // Feed f has no key with "://", so it stays exactly as it was, padding included. Feed g is
    // repaired but merges nothing, so nothing is logged.
    state.feeds["f"].seen = {"  padded  ", "/a/", "urn:x|https:/not-an-address", "example.com/news/1"};
    state.feeds["g"].seen = {"https://e.example/1", "https://e.example/2"};
    const KeySet before = state.feeds["f"].seen;
    LogCapture logs;
    repair_seen_keys(state);
    EXPECT_EQ(state.feeds["f"].seen, before);
    EXPECT_EQ(state.feeds["g"].seen, (KeySet{"/1", "/2"}));
    EXPECT_TRUE(logs.events().empty()) << "a repair that merged nothing is not logged";
}

TEST(MigrateLegacyState, FilesTheFlatSetUnderTheGivenFeedWithZeroedCounters) {
    for (const std::string key : {"https://example.com/feed.xml", ""}) {
        LegacyState legacy;
        legacy.seen = {"a", "b", "https://example.com/c"};
        LogCapture logs;
        // The empty feed key is accepted like any other. All three keys are counted as migrated,
        // and none of them is repaired, not even the full address.
        State state = migrate_legacy_state(legacy, key);
        State want;
        want.feeds[key].seen = legacy.seen;  // taken over unrepaired
        EXPECT_EQ(state, want) << "key '" << key << "'";
        auto infos = logs.with_message("migrated legacy flat state into per-feed format");
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0].level, LogLevel::Info);
        EXPECT_EQ(*infos[0].field("migrated"), "3");
        EXPECT_EQ(*infos[0].field("feed"), key);
    }
}

}  // namespace
}  // namespace tarnwick
