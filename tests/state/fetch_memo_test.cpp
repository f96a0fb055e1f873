/*
 * Tests the fetch memo, which keeps validators by feed fingerprint and not-before times by URL,
 * through its text form, change tracking, pruning and file round trip. A sample memo of five
 * entries is written for a list of feeds, read back and compared entry by entry. Damaged lines are
 * each skipped and counted while the rest still load. A file whose first line is not the expected
 * header yields nothing, and a saved file gets mode 0600 beside the state file.
 */
#include "state/fetch_memo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every accepted text must start with this line. Another header, or no header at all, makes the
// parser drop the whole file.
const std::string kHeader = "{\"tarnwick_fetch_records\":1}\n";

Feed feed(std::string url, std::optional<std::string> label = std::nullopt) {
    Feed f;
    f.url = std::move(url);
    f.label = std::move(label);
    return f;
}

// Two records of one URL, text that needs escaping, a URL with a time only.
const std::vector<Feed> kFeeds = {feed("http://a.example/feed", "A"), feed("http://a.example/feed", "A again"),
                                  feed("http://b.example/\"q\"?x=\xC3\xA9"), feed("http://c.example/only-wait")};

// Holds five entries: three validator sets keyed by the fingerprints of kFeeds[0..2] and two
// not-before times keyed by URL. kFeeds[0] and kFeeds[1] share a URL but differ in label, and the
// later tests show that their fingerprints differ.
FetchMemo sample() {
    FetchMemo m;
    m.keep_validators(feed_fingerprint(kFeeds[0]), "\"a1\"", "Tue, 15 Dec 2026 08:00:00 GMT");
    m.keep_validators(feed_fingerprint(kFeeds[1]), "W/\"a\\b\"", "");
    m.keep_validators(feed_fingerprint(kFeeds[2]), "", "Mon, 14 Dec 2026 08:00:00 GMT");
    m.set_not_before(kFeeds[2].url, NotBefore{1'800'000'120, WaitReason::RetryAfter});
    m.set_not_before(kFeeds[3].url, NotBefore{1'800'000'900, WaitReason::Expires});
    return m;
}

void expect_same(const FetchMemo& a, const FetchMemo& b) {
    EXPECT_EQ(a.size(), b.size());
    for (const Feed& f : kFeeds) {
        EXPECT_EQ(a.not_before(f.url), b.not_before(f.url)) << f.url;
        const KeptValidators* va = a.validators(feed_fingerprint(f));
        const KeptValidators* vb = b.validators(feed_fingerprint(f));
        // The two sides must both be missing or both be present; the ASSERT ends the loop before a
        // null pointer is dereferenced.
        ASSERT_EQ(va == nullptr, vb == nullptr) << f.url;
        if (va != nullptr) {
            EXPECT_EQ(*va, *vb) << f.url;
        }
    }
}

TEST(FetchMemo, WrittenTextReadsBackTheSame) {
    FetchMemo m = sample();
    EXPECT_EQ(m.size(), 5u);
    // Starting the count at 99 shows that the parser sets it and does not only add to it.
    size_t skipped = 99;
    FetchMemo back = parse_fetch_memo_text(write_fetch_memo_text(m, kFeeds), &skipped);
    EXPECT_EQ(skipped, 0u);
    expect_same(m, back);
    EXPECT_FALSE(back.changed());
    // What belongs to no listed feed is not written.
    FetchMemo part = parse_fetch_memo_text(write_fetch_memo_text(m, {kFeeds[1]}));
    EXPECT_EQ(part.size(), 1u);
    EXPECT_NE(part.validators(feed_fingerprint(kFeeds[1])), nullptr);
}

TEST(FetchMemo, DamagedLinesCostOnlyThemselves) {
    const std::string good = R"({"url":"http://a/","feed":"0000000000000001","etag":"\"e\"","last_modified":""})";
    // The refused lines include an empty etag, a two-digit fingerprint, an etag with a line break,
    // a 1025-byte etag, a negative, exponent or nested not_before, an unknown reason, trailing
    // text, a cut-off line, a missing url, an array and two non-JSON bytes.
    const std::string lines[] = {
        "{\"url\":\"http://x/\",\"feed\":\"0000000000000001\",\"etag\":\"\"}",  // nothing to send
        "{\"url\":\"http://x/\",\"feed\":\"01\",\"etag\":\"e\"}",               // short fingerprint
        "{\"url\":\"http://x/\",\"feed\":\"0000000000000001\",\"etag\":\"e\\r\\nX-Injected: 1\"}",
        "{\"url\":\"http://x/\",\"feed\":\"0000000000000001\",\"etag\":\"" + std::string(1025, 'e') + "\"}",
        "{\"url\":\"http://x/\",\"not_before\":-5,\"reason\":\"max-age\"}",
        "{\"url\":\"http://x/\",\"not_before\":100,\"reason\":\"whim\"}",
        "{\"url\":\"http://x/\",\"not_before\":1e9,\"reason\":\"max-age\"}",
        "{\"url\":\"http://x/\",\"not_before\":{\"nested\":1},\"reason\":\"max-age\"}",
        "{\"url\":\"http://x/\",\"not_before\":100,\"reason\":\"max-age\"} trailing",
        "{\"url\":\"http://x/\",\"not_before\":1",  // cut short by a crash
        "{\"feed\":\"0000000000000001\",\"etag\":\"e\"}",  // no url
        "[1,2]",
        "\xFF\xFE",
    };
    std::string text = kHeader;
    for (const std::string& l : lines) text += l + "\n";
    text += good + "\n";
    size_t skipped = 0;
    FetchMemo m = parse_fetch_memo_text(text, &skipped);
    // Each of the thirteen damaged lines counts once, and only the good line after them survives.
    EXPECT_EQ(skipped, std::size(lines));
    EXPECT_EQ(m.size(), 1u);
    // The sixteen-digit feed text 0000000000000001 is looked up as fingerprint 1.
    ASSERT_NE(m.validators(1), nullptr);
    EXPECT_EQ(m.validators(1)->etag, "\"e\"");
    EXPECT_FALSE(m.not_before("http://x/"));
}

TEST(FetchMemo, AFileOfAnotherKindIsNotUsedAtAll) {
    for (std::string text : {std::string("{\"feeds\":{}}\n"), std::string("{\"tarnwick_fetch_records\":2}\n"),
                             std::string("")}) {
        // The same valid record follows each header, so the header alone decides whether anything
        // loads.
        text += R"({"url":"http://a/","feed":"0000000000000001","etag":"e","last_modified":""})";
        EXPECT_EQ(parse_fetch_memo_text(text).size(), 0u) << text;
    }
}

TEST(FetchMemo, ChangesAreTrackedAndUnusableValidatorsForgotten) {
    FetchMemo m = sample();
    // From here, calls that change nothing must leave changed() false: storing the same validators
    // again, setting the same not-before, clearing an absent URL and forgetting an unknown
    // fingerprint.
    m.mark_saved();
    m.keep_validators(feed_fingerprint(kFeeds[1]), "W/\"a\\b\"", "");  // the same again
    m.set_not_before(kFeeds[3].url, NotBefore{1'800'000'900, WaitReason::Expires});
    m.set_not_before("http://nowhere/", std::nullopt);
    m.forget_validators(12345);
    EXPECT_FALSE(m.changed());

    // A value containing a line break cannot be kept, so this call drops the validators already
    // stored for that fingerprint and counts as a change.
    m.keep_validators(feed_fingerprint(kFeeds[1]), "\"bad\nvalue\"", "");
    EXPECT_TRUE(m.changed());
    EXPECT_EQ(m.validators(feed_fingerprint(kFeeds[1])), nullptr);
    EXPECT_NE(m.validators(feed_fingerprint(kFeeds[0])), nullptr);
    m.set_not_before(kFeeds[3].url, std::nullopt);
    // The five entries lose kFeeds[1]'s validators and kFeeds[3]'s not-before, which leaves three.
    EXPECT_EQ(m.size(), 3u);
}

TEST(FetchMemo, PruneKeepsOnlyWhatCurrentRecordsUse) {
    FetchMemo m = sample();
    m.mark_saved();
    m.prune(kFeeds);
    EXPECT_FALSE(m.changed());
    Feed edited = kFeeds[1];
    edited.note = "edited";
    // Editing the note changes kFeeds[1]'s fingerprint, so its validators go. Leaving kFeeds[3]
    // out of the list removes its not-before as well.
    m.prune({kFeeds[0], edited, kFeeds[2]});
    EXPECT_TRUE(m.changed());
    EXPECT_EQ(m.validators(feed_fingerprint(kFeeds[1])), nullptr);
    EXPECT_NE(m.validators(feed_fingerprint(kFeeds[0])), nullptr);
    EXPECT_FALSE(m.not_before(kFeeds[3].url));
    EXPECT_TRUE(m.not_before(kFeeds[2].url));
}

TEST(FetchMemo, SavedPrivatelyAndLoadedLeniently) {
    TempDir dir;
    const std::string path = fetch_memo_path(dir.file("state.json"));
    EXPECT_EQ(path, dir.file("state.json.fetch"));
    {
        LogCapture log;
        EXPECT_EQ(load_fetch_memo(path).size(), 0u);  // missing: silent
        EXPECT_TRUE(log.events().empty());
    }
    ASSERT_TRUE(save_fetch_memo(sample(), kFeeds, path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    expect_same(load_fetch_memo(path), sample());

    // With one unreadable line appended, the earlier records still load and a single warning
    // reports one skipped line.
    write_file(path, read_file(path) + "not json\n");
    LogCapture log;
    expect_same(load_fetch_memo(path), sample());
    auto warned = log.with_message("could not read fetch records; those feeds are fetched in full");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("skipped"), "1");
}

}  // namespace
}  // namespace tarnwick
