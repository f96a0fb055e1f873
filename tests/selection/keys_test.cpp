#include "selection/keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::LogCapture;
using testing::TempDir;

struct KeyCase {
    const char* name;
    std::optional<std::string> group;
    DedupMode mode;
    Item item;
    std::optional<std::string> want;
};

Item make_item(std::optional<std::string> guid, std::optional<std::string> link, std::optional<std::string> title,
               std::optional<std::string> pub_date = std::nullopt) {
    Item item;
    item.guid = std::move(guid);
    item.link = std::move(link);
    item.title = std::move(title);
    item.pub_date = std::move(pub_date);
    return item;
}

TEST(ItemKey, IdentifiesEntriesByGuidLinkTitleOrGroupTitle) {
    const auto G = DedupMode::Guid;
    const auto GD = DedupMode::GuidDate;
    const std::string date = "Fri, 9 Jan 2026 08:05:00 +0100";
    const KeyCase cases[] = {
        {"https guid with trailing slash", {}, G, make_item("https://example.com/post/7/", {}, {}), "/post/7"},
        {"the same guid moved to http", {}, G, make_item("http://example.com/post/7", {}, {}), "/post/7"},
        {"guid wins over link and title", {}, G, make_item("urn:x:1", "https://example.com/a", "T"), "urn:x:1"},
        {"an empty guid is the empty key", {}, G, make_item("", "https://example.com/a", "T"), ""},
        {"link when there is no guid", {}, G, make_item({}, " https://example.com/a?b=1#c ", "T"), "/a?b=1#c"},
        {"title when there is only a title", {}, G, make_item({}, {}, "  Hello World "), "Hello World"},
        {"no guid, link or title: no key", {}, G, make_item({}, {}, {}, date), std::nullopt},
        {"guid+date appends the raw date", {}, GD, make_item("https://example.com/post/7", {}, {}, date),
         "/post/7|" + date},
        {"guid+date without a date ends in the bar", {}, GD, make_item("https://example.com/post/7", {}, {}),
         "/post/7|"},
        {"guid+date with no key at all", {}, GD, make_item({}, {}, {}, date), std::nullopt},
        {"group key is the trimmed lowered title", "news", G, make_item("g1", {}, "  Big News "), "big news"},
        {"group title in other case is the same key", "news", G, make_item("g2", {}, "BIG NEWS"), "big news"},
        {"group title trims Unicode white space", "news", G, make_item({}, {}, "\u3000Big News\u00a0\u2029"),
         "big news"},
        {"group title lowers ASCII letters only", "news", G, make_item({}, {}, "ÉTÉ News"), "ÉtÉ news"},
        {"group title that is blank is the empty key", "news", G, make_item("g3", {}, " \t "), ""},
        {"group item without a title falls back to the guid", "news", G,
         make_item("https://example.com/p/1/", {}, {}), "/p/1"},
        {"an empty group still keys by title", "", G, make_item("g4", {}, "Hello"), "hello"},
        {"group with guid+date", "news", GD, make_item({}, {}, "Big News", date), "big news|" + date},
    };
    for (const KeyCase& c : cases) {
        Feed feed;
        feed.url = "https://example.com/feed";
        feed.dedup_group = c.group;
        feed.dedup = c.mode;
        EXPECT_EQ(item_key(feed, c.item), c.want) << c.name;
    }
}

TEST(StateKey, IsTheGroupWhenPresentEvenEmptyElseTheUrl) {
    Feed feed;
    feed.url = "https://example.com/feed";
    EXPECT_EQ(state_key(feed), "https://example.com/feed");
    feed.dedup_group = "";
    EXPECT_EQ(state_key(feed), "");
    feed.dedup_group = "world news";
    EXPECT_EQ(state_key(feed), "world news");
}

TEST(FindNewItems, KeepsUnseenKeyedItemsInDocumentOrderWithoutComparingThem) {
    Feed feed;
    feed.url = "https://example.com/feed";
    std::vector<Item> items = {
        make_item("https://example.com/3", {}, "three"),
        make_item({}, {}, {}),                             // no key: dropped
        make_item("https://example.com/2/", {}, "two"),    // seen as /2
        make_item("https://example.com/1", {}, "one"),
        make_item("http://mirror.example.org/1", {}, "one again"),  // same key, both new
    };
    KeySet seen = {"/2"};
    std::vector<NewItem> got = find_new_items(feed, items, seen);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].key, "/3");
    EXPECT_EQ(got[0].item.title, "three");
    EXPECT_EQ(got[1].key, "/1");
    EXPECT_EQ(got[2].key, "/1");
    EXPECT_EQ(got[2].item.title, "one again");
}

class FirstSightTest : public ::testing::Test {
protected:
    FirstSightTest() {
        settings.state_file = dir.file("state.json");
        feed.url = "https://example.com/feed";
        feed.label = "Example News";
    }

    static std::vector<Item> backlog(int n, const std::string& prefix = "https://example.com/post/") {
        std::vector<Item> items;
        for (int i = n; i >= 1; --i) items.push_back(make_item(prefix + std::to_string(i), {}, "Post " + std::to_string(i)));
        return items;
    }

    State load() const {
        auto loaded = load_state(settings.state_file, "legacy");
        EXPECT_TRUE(loaded.has_value()) << loaded.error().chain();
        return loaded.value_or(State{});
    }

    TempDir dir;
    Settings settings;
    Feed feed;
    State state;
    LogCapture logs;
};

TEST_F(FirstSightTest, NewFeedSeedsItsBacklogWithoutPostingAndSaves) {
    auto items = backlog(30);
    items.push_back(make_item({}, {}, {}));  // no key: not seeded
    auto r = first_sight(feed, state, items, settings);
    ASSERT_OK(r);
    EXPECT_EQ(*r, FirstSight::Done);
    EXPECT_EQ(state.feeds.at(feed.url).seen.size(), 30u);
    EXPECT_TRUE(state.seeded.contains(feed.url));

    auto lines = logs.with_message("first sight: seeded backlog without posting");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Info);
    EXPECT_EQ(*lines[0].field("feed"), "Example News");
    EXPECT_EQ(*lines[0].field("seeded"), "30");
    EXPECT_EQ(load(), state);

    // The next pass: the feed goes on, and only entries published since are new.
    auto next = backlog(31);
    auto again = first_sight(feed, state, next, settings);
    ASSERT_OK(again);
    EXPECT_EQ(*again, FirstSight::Continue);
    auto fresh = find_new_items(feed, next, state.feeds.at(feed.url).seen);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].key, "/post/31");
}

TEST_F(FirstSightTest, NewFeedJoiningAGroupWithKeysIsSeededAndCountsTheWholeGroup) {
    feed.dedup_group = "world";
    Feed other = feed;
    other.url = "https://other.example.org/rss";
    state.seeded.insert(other.url);
    state.feeds["world"].seen = {"big news", "old story"};

    std::vector<Item> items = {make_item("a", {}, "Big News"), make_item("b", {}, "Fresh story")};
    auto r = first_sight(feed, state, items, settings);
    ASSERT_OK(r);
    EXPECT_EQ(*r, FirstSight::Done);
    EXPECT_EQ(state.feeds.at("world").seen, (KeySet{"big news", "fresh story", "old story"}));
    EXPECT_TRUE(state.seeded.contains(feed.url));
    auto lines = logs.with_message("first sight: seeded backlog without posting");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].field("seeded"), "3");
}

TEST_F(FirstSightTest, UngroupedFeedWithExistingKeysIsMarkedButNotSeeded) {
    state.feeds[feed.url].seen = {"/post/1"};
    auto items = backlog(3);
    auto r = first_sight(feed, state, items, settings);
    ASSERT_OK(r);
    EXPECT_EQ(*r, FirstSight::Continue);
    EXPECT_TRUE(state.seeded.contains(feed.url));
    EXPECT_EQ(state.feeds.at(feed.url).seen, KeySet{"/post/1"});
    EXPECT_EQ(find_new_items(feed, items, state.feeds.at(feed.url).seen).size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(settings.state_file));
    EXPECT_TRUE(logs.events().empty());
}

TEST_F(FirstSightTest, SeedingOffLeavesTheWholeBacklogNew) {
    settings.seed_on_first_run = false;
    auto items = backlog(30);
    auto r = first_sight(feed, state, items, settings);
    ASSERT_OK(r);
    EXPECT_EQ(*r, FirstSight::Continue);
    EXPECT_TRUE(state.seeded.contains(feed.url));
    EXPECT_TRUE(state.feeds.at(feed.url).seen.empty());
    EXPECT_EQ(find_new_items(feed, items, state.feeds.at(feed.url).seen).size(), 30u);
    EXPECT_FALSE(std::filesystem::exists(settings.state_file));
}

TEST_F(FirstSightTest, DryRunSeedsInMemoryOnlyAndLeavesSeededUntouched) {
    settings.dry_run = true;
    auto r = first_sight(feed, state, backlog(30), settings);
    ASSERT_OK(r);
    EXPECT_EQ(*r, FirstSight::Done);
    EXPECT_FALSE(state.seeded.contains(feed.url));
    EXPECT_EQ(state.feeds.at(feed.url).seen.size(), 30u);
    EXPECT_FALSE(std::filesystem::exists(settings.state_file));
    EXPECT_EQ(logs.count("first sight: seeded backlog without posting"), 0u);
    auto lines = logs.with_message("DRY_RUN first sight: would seed backlog (state not written)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].field("feed"), "Example News");
    EXPECT_EQ(*lines[0].field("seeded"), "30");
}

TEST_F(FirstSightTest, SaveFailureEndsWithTheSaveErrorAndKeepsTheSeedInMemory) {
    settings.state_file = dir.file("missing-dir/state.json");
    auto r = first_sight(feed, state, backlog(4), settings);
    ASSERT_FALSE(r.has_value());
    auto direct = save_state(state, settings.state_file);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(r.error().message(), direct.error().message());
    EXPECT_TRUE(state.seeded.contains(feed.url));
    EXPECT_EQ(state.feeds.at(feed.url).seen.size(), 4u);
    EXPECT_EQ(logs.count("first sight: seeded backlog without posting"), 0u);
}

TEST_F(FirstSightTest, FeedAlreadySeenGoesOnAndGetsItsFeedState) {
    state.seeded.insert(feed.url);
    auto r = first_sight(feed, state, backlog(3), settings);
    ASSERT_OK(r);
    EXPECT_EQ(*r, FirstSight::Continue);
    ASSERT_TRUE(state.feeds.contains(feed.url));
    EXPECT_EQ(state.feeds.at(feed.url), FeedState{});
    EXPECT_FALSE(std::filesystem::exists(settings.state_file));
}

}  // namespace
}  // namespace tarnwick
