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

const std::string kHeader = "{\"tarnwick_fetch_records\":1}\n";

FetchMemo sample() {
    FetchMemo m;
    m.keep_validators("http://a.example/feed", 0x0123456789abcdefull, "\"a1\"", "Tue, 15 Dec 2026 08:00:00 GMT");
    // Two records of one URL, and text that needs escaping.
    m.keep_validators("http://a.example/feed", 7, "W/\"a\\b\"", "");
    m.keep_validators("http://b.example/\"q\"?x=\xC3\xA9", 9, "", "Mon, 14 Dec 2026 08:00:00 GMT");
    m.set_not_before("http://b.example/\"q\"?x=\xC3\xA9", NotBefore{1'800'000'120, WaitReason::RetryAfter});
    m.set_not_before("http://c.example/only-wait", NotBefore{1'800'000'900, WaitReason::Expires});
    return m;
}

void expect_same(const FetchMemo& a, const FetchMemo& b) {
    EXPECT_EQ(a.size(), b.size());
    a.for_each([&](std::string_view url, const std::optional<NotBefore>& nb, const std::vector<KeptValidators>& vs) {
        EXPECT_EQ(b.not_before(url), nb) << url;
        for (const KeptValidators& v : vs) {
            const KeptValidators* other = b.validators(url, v.feed);
            ASSERT_NE(other, nullptr) << url;
            EXPECT_EQ(*other, v);
        }
    });
}

TEST(FetchMemo, WrittenTextReadsBackTheSame) {
    FetchMemo m = sample();
    size_t skipped = 99;
    FetchMemo back = parse_fetch_memo_text(write_fetch_memo_text(m), &skipped);
    EXPECT_EQ(skipped, 0u);
    expect_same(m, back);
    expect_same(back, m);
    EXPECT_FALSE(back.changed());
}

TEST(FetchMemo, DamagedLinesCostOnlyThemselves) {
    const std::string good = R"({"url":"http://a/","feed":"0000000000000001","etag":"\"e\"","last_modified":""})";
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
    EXPECT_EQ(skipped, std::size(lines));
    EXPECT_EQ(m.size(), 1u);
    ASSERT_NE(m.validators("http://a/", 1), nullptr);
    EXPECT_EQ(m.validators("http://a/", 1)->etag, "\"e\"");
    EXPECT_FALSE(m.not_before("http://x/"));
}

TEST(FetchMemo, AFileOfAnotherKindIsNotUsedAtAll) {
    for (std::string text : {std::string("{\"feeds\":{}}\n"), std::string("{\"tarnwick_fetch_records\":2}\n"),
                             std::string("")}) {
        text += R"({"url":"http://a/","feed":"0000000000000001","etag":"e","last_modified":""})";
        EXPECT_EQ(parse_fetch_memo_text(text).size(), 0u) << text;
    }
}

TEST(FetchMemo, ChangesAreTrackedAndUnusableValidatorsForgotten) {
    FetchMemo m = sample();
    m.mark_saved();
    m.keep_validators("http://a.example/feed", 7, "W/\"a\\b\"", "");  // the same again
    m.set_not_before("http://c.example/only-wait", NotBefore{1'800'000'900, WaitReason::Expires});
    m.set_not_before("http://nowhere/", std::nullopt);
    EXPECT_FALSE(m.changed());

    m.keep_validators("http://a.example/feed", 7, "\"bad\nvalue\"", "");
    EXPECT_TRUE(m.changed());
    EXPECT_EQ(m.validators("http://a.example/feed", 7), nullptr);
    ASSERT_NE(m.validators("http://a.example/feed", 0x0123456789abcdefull), nullptr);

    // A URL with nothing left is dropped.
    m.set_not_before("http://c.example/only-wait", std::nullopt);
    EXPECT_EQ(m.size(), 2u);
}

TEST(FetchMemo, PruneKeepsOnlyWhatCurrentRecordsUse) {
    FetchMemo m = sample();
    m.mark_saved();
    m.prune([](std::string_view url) { return url != "http://c.example/only-wait"; },
            [](std::string_view, uint64_t feed) { return feed != 7; });
    EXPECT_TRUE(m.changed());
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m.validators("http://a.example/feed", 7), nullptr);
    EXPECT_NE(m.validators("http://a.example/feed", 0x0123456789abcdefull), nullptr);
    EXPECT_FALSE(m.not_before("http://c.example/only-wait"));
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
    ASSERT_TRUE(save_fetch_memo(sample(), path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    expect_same(load_fetch_memo(path), sample());

    write_file(path, read_file(path) + "not json\n");
    LogCapture log;
    expect_same(load_fetch_memo(path), sample());
    auto warned = log.with_message("could not read fetch records; those feeds are fetched in full");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("skipped"), "1");
}

}  // namespace
}  // namespace tarnwick
