/*
 * Tests how items are identified for deduplication and how a feed's first run is handled. item_key
 * takes the key from the guid, else the link, else the title, or from the title in a dedup group,
 * optionally followed by the date. state_key chooses which State bucket holds a feed's seen keys,
 * and find_new_items keeps the items whose keys are not yet seen. first_sight decides whether to
 * seed the backlog, only mark the feed, or do nothing, and it returns the keys rather than writing
 * State.
 */
#include "selection/keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tarnwick {
namespace {


struct KeyCase {
    const char* name;
    std::optional<std::string> group;
    DedupMode mode;
    Item item;
    // nullopt means the item yields no key.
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
    // The cases show these rules. A guid or link is trimmed of Unicode white space, and a URL is
    // reduced to its path, query and fragment with any trailing slash dropped, so a change of
    // scheme or host keeps the key. An empty or blank guid falls back to the link, then the title.
    // GuidDate appends a bar and the raw pub_date, or the bar alone when there is no date, and
    // adds nothing when there is no key.
    const KeyCase cases[] = {
        {"https guid with trailing slash", {}, G, make_item("https://example.com/post/7/", {}, {}), "/post/7"},
        {"the same guid moved to http", {}, G, make_item("http://example.com/post/7", {}, {}), "/post/7"},
        {"guid wins over link and title", {}, G, make_item("urn:x:1", "https://example.com/a", "T"), "urn:x:1"},
        {"an empty guid falls back to the link", {}, G, make_item("", "https://example.com/a", "T"), "/a"},
        {"a blank guid falls back to the link", {}, G, make_item(" \t\n\u00a0", "https://example.com/a", "T"), "/a"},
        {"a blank guid without a link falls back to the title", {}, G, make_item("  ", {}, "T"), "T"},
        {"a blank guid alone is no key", {}, G, make_item(" ", {}, {}), std::nullopt},
        {"a guid with blanks around is trimmed", {}, G, make_item(" urn:x:2 ", "https://example.com/a", "T"),
         "urn:x:2"},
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
        // With a group set, even an empty one, the key is the trimmed title with only ASCII
        // letters lowered. A blank title gives the empty key, while a missing title falls back to
        // the guid.
        feed.dedup_group = c.group;
        feed.dedup = c.mode;
        EXPECT_EQ(item_key(feed, c.item), c.want) << c.name;
    }
}

TEST(StateKey, IsTheGroupWhenPresentEvenEmptyElseTheUrl) {
    Feed feed;
    feed.url = "https://example.com/feed";
    EXPECT_EQ(state_key(feed), "https://example.com/feed");
    // An empty group still replaces the URL as the bucket name.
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
    // Both items keyed /1 come back, because items are checked against seen only, not against each
    // other.
    EXPECT_EQ(got[2].key, "/1");
    EXPECT_EQ(got[2].item.title, "one again");
}

// Builds n items newest first, from post n down to post 1.
std::vector<Item> backlog(int n, const std::string& prefix = "https://example.com/post/") {
    std::vector<Item> items;
    for (int i = n; i >= 1; --i) items.push_back(make_item(prefix + std::to_string(i), {}, "Post " + std::to_string(i)));
    return items;
}

TEST(FirstSight, DecidesWhetherToSeedWithoutChangingTheState) {
    using A = FirstSight::Action;
    Feed plain;
    plain.url = "https://example.com/feed";
    Feed grouped = plain;
    grouped.dedup_group = "world";
    // Expected actions: Seed for a feed neither marked seeded nor holding seen keys, and None once
    // its URL is in seeded. MarkSeeded applies when seeding is off or when an ungrouped feed
    // already has seen keys. A grouped feed is still seeded when its group's bucket already holds
    // keys.
    struct Case {
        const char* name;
        Feed feed;
        bool seed_on_first_run;
        std::function<void(State&)> setup;
        A want;
    } cases[] = {
        {"a new feed is seeded", plain, true, [](State&) {}, A::Seed},
        {"a feed already seeded goes on", plain, true, [&](State& s) { s.seeded.insert(plain.url); }, A::None},
        {"seeding off only marks the feed", plain, false, [](State&) {}, A::MarkSeeded},
        {"an ungrouped feed with keys keeps its history", plain, true,
         [&](State& s) { s.feeds[plain.url].seen = {"/post/1"}; }, A::MarkSeeded},
        {"a feed joining a group with keys is seeded", grouped, true,
         [](State& s) { s.feeds["world"].seen = {"big news"}; }, A::Seed},
    };
    for (const Case& c : cases) {
        State state;
        c.setup(state);
        // The copy lets each case check that first_sight left State untouched, which needs State
        // to support equality comparison.
        const State before = state;
        FirstSight got = first_sight(c.feed, state, backlog(3), c.seed_on_first_run);
        EXPECT_EQ(got.action, c.want) << c.name;
        EXPECT_EQ(state, before) << c.name;
        // Keys are filled only for Seed.
        EXPECT_EQ(got.keys.size(), c.want == A::Seed ? 3u : 0u) << c.name;
    }
}

TEST(FirstSight, SeedsEveryKeyedItemInDocumentOrder) {
    Feed feed;
    feed.url = "https://example.com/feed";
    auto items = backlog(3);
    items.push_back(make_item({}, {}, {}));  // no key: not seeded
    // A blank guid falls back to the title, so this item is seeded as Blank guid, while the item
    // without any key is skipped.
    items.push_back(make_item(" ", {}, "Blank guid"));
    // A temporary State is enough here, since the previous test shows that first_sight leaves
    // State unchanged.
    FirstSight got = first_sight(feed, State{}, items, true);
    EXPECT_EQ(got.keys, (std::vector<std::string>{"/post/3", "/post/2", "/post/1", "Blank guid"}));
}

}  // namespace
}  // namespace tarnwick
