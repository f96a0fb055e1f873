/*
 * Tests how posts reach Google Chat style webhooks. feed_thread_key and entry_request_id derive
 * thread keys and per-entry request ids, and run_feed_cycle puts the thread into the JSON body and
 * adds a reply option or a requestId to the URL. The fixture serves RSS documents from an
 * in-memory map through a local test server, and each feed it builds is marked seeded so its
 * entries post instead of being seeded. Quota answers (429) are tracked per room by RoomPacing,
 * which holds the feeds posting to the same space until Retry-After passes while other rooms keep
 * posting.
 */
#include "cycles/delivery.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/sys.h"
#include "cycles/failure_tracking.h"
#include "cycles/feed_cycle.h"
#include "selection/keys.h"
#include "support/cycle_fixture.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

constexpr int64_t kNow = 1767960000;
// This reply option is appended to the webhook URL whenever a thread key is set and the URL names
// no messageReplyOption of its own.
const std::string kReply = "messageReplyOption=REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD";

TEST(FeedThreadKey, FeedMeansAKeyOfTheStateKeyAndOtherTextIsTheKeyItself) {
    Feed f;
    f.url = "https://example.org/feed";
    // An absent thread and an empty thread both mean no thread and give an empty key.
    EXPECT_EQ(feed_thread_key(f), "") << "absent";
    f.thread = "";
    EXPECT_EQ(feed_thread_key(f), "") << "empty";
    f.thread = "release notes";
    EXPECT_EQ(feed_thread_key(f), "release notes");

    // The literal "feed" asks for a key derived from the feed's state key; any other text is used
    // verbatim.
    f.thread = "feed";
    const std::string own = feed_thread_key(f);
    EXPECT_TRUE(own.starts_with("tarnwick-feed-")) << own;
    Feed relabelled = f;
    relabelled.label = "Renamed";
    relabelled.webhook = "https://elsewhere/hook";
    EXPECT_EQ(feed_thread_key(relabelled), own) << "stable across label and webhook changes";
    Feed other = f;
    other.url = "https://example.org/other";
    EXPECT_NE(feed_thread_key(other), own);
    // Feeds sharing a dedup group share one state key, and so one thread.
    Feed a = f, b = other;
    a.dedup_group = b.dedup_group = "group";
    EXPECT_EQ(feed_thread_key(a), feed_thread_key(b));
}

TEST(EntryRequestId, IsStablePerEntryDistinctAcrossEntriesAndWithinGooglesLimits) {
    const std::string id = entry_request_id("https://example.org/feed", "https://example.org/posts/1");
    EXPECT_EQ(id, entry_request_id("https://example.org/feed", "https://example.org/posts/1"));
    // Ids are 63 characters of lower-case letters, digits and hyphens, the limits the test name
    // refers to.
    EXPECT_EQ(id.size(), 63u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << id;

    // Pairs with the same concatenation, such as "ab"+"c" and "a"+"bc", check that the id keeps
    // the two parts apart instead of working on their plain join.
    const std::pair<std::string, std::string> entries[] = {
        {"https://example.org/feed", "https://example.org/posts/1"},
        {"https://example.org/feed", "https://example.org/posts/2"},
        {"https://example.org/other", "https://example.org/posts/1"},
        {"ab", "c"},
        {"a", "bc"},
        {"", "abc"},
        {"abc", ""},
    };
    std::set<std::string> ids;
    for (const auto& [state, item] : entries) ids.insert(entry_request_id(state, item));
    EXPECT_EQ(ids.size(), std::size(entries));
}

std::string rss(const std::string& prefix, int first, int last) {
    std::string doc = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title><link>http://x/</link>)";
    for (int n = last; n >= first; --n)
        doc += "<item><title>" + prefix + " " + std::to_string(n) + "</title><guid>http://x/" + prefix + "/" +
               std::to_string(n) + "</guid></item>";
    return doc + "</channel></rss>";
}

class DeliveryCycleTest : public testing::CycleFixture {
protected:
    DeliveryCycleTest()
        : feeds([this](const TestRequest& r) {
              std::lock_guard lock(doc_mu);
              auto it = documents.find(r.path);
              if (it == documents.end()) return TestResponse{.status = 404};
              return TestResponse{.headers = {{"Content-Type", "application/rss+xml"}}, .body = it->second};
          }) {
        set_now_for_tests(kNow);
    }
    ~DeliveryCycleTest() override { set_now_for_tests(std::nullopt); }

    // A feed past its first sight serving entries 1..n, posting to the
    // sink under path (a Google Chat style ".../spaces/ID/messages?...").
    Feed feed(const std::string& name, int n, const std::string& hook_path) {
        Feed f;
        f.url = feeds.url("/" + name + ".xml");
        f.label = name;
        f.webhook = sink.url(hook_path);
        // Marking the URL as seeded skips first-sight seeding, so the cycle posts the entries.
        state.seeded.insert(f.url);
        // The server thread may be reading documents at the same time.
        std::lock_guard lock(doc_mu);
        documents["/" + name + ".xml"] = rss(name, 1, n);
        return f;
    }
    // The posts the sink received, as "path: text" per post (texts are
    // "[label] *title*").
    std::vector<std::string> posted_to() const {
        std::vector<std::string> out;
        // path excludes the query string, so the webhook keys stay out of these strings.
        for (const TestRequest& r : posts()) out.push_back(r.path + ": " + r.body);
        return out;
    }

    // Guards documents between the test thread and the server's handler.
    std::mutex doc_mu;
    std::map<std::string, std::string> documents;
    HttpTestServer feeds;
};

TEST_F(DeliveryCycleTest, WithNothingConfiguredTheRequestIsThePlainOne) {
    // With idempotent posts off and no thread, the URL stays as given and the body carries only
    // the text.
    settings.idempotent_posts = false;
    Feed f = feed("A", 1, "/v1/spaces/R1/messages?key=k&token=t");
    run_feed_cycle({f}, state, settings, client, persist());
    auto requests = posts();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/spaces/R1/messages?key=k&token=t");
    EXPECT_EQ(requests[0].body, R"({"text":"[A] *A 1*"})");
}

TEST_F(DeliveryCycleTest, ThreadsGoIntoTheBodyAndTheUrlUnlessTheOperatorChoseAReplyOption) {
    Feed own = feed("Own", 1, "/v1/spaces/R1/messages?key=k");
    own.thread = "feed";
    Feed s1 = feed("S1", 1, "/v1/spaces/R1/messages?key=k");
    s1.thread = "shared";
    Feed s2 = feed("S2", 1, "/v1/spaces/R1/messages?key=k&messageReplyOption=REPLY_MESSAGE_OR_FAIL");
    s2.thread = "shared";
    // Own gets its derived thread key. S2's URL already names a reply option, so none is added,
    // though its body still carries the thread.
    run_feed_cycle({own, s1, s2}, state, settings, client, persist());
    auto requests = posts();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/v1/spaces/R1/messages?key=k&" + kReply);
    EXPECT_EQ(requests[0].body, R"({"text":"[Own] *Own 1*","thread":{"threadKey":")" + feed_thread_key(own) + "\"}}");
    EXPECT_EQ(requests[1].target, "/v1/spaces/R1/messages?key=k&" + kReply);
    EXPECT_EQ(requests[1].body, R"({"text":"[S1] *S1 1*","thread":{"threadKey":"shared"}})");
    EXPECT_EQ(requests[2].target, "/v1/spaces/R1/messages?key=k&messageReplyOption=REPLY_MESSAGE_OR_FAIL");
    EXPECT_EQ(requests[2].body, R"({"text":"[S2] *S2 1*","thread":{"threadKey":"shared"}})");
}

TEST_F(DeliveryCycleTest, NoticesAndTheFailureAlertGoIntoTheFeedsThreadWithoutARequestId) {
    settings.idempotent_posts = true;
    Feed f = feed("A", 3, "/v1/spaces/R1/messages?key=k");
    f.thread = "feed";
    // With max_burst 1, three entries make the first cycle a burst, whose hold notice is the first
    // post.
    f.max_burst = 1;
    run_feed_cycle({f}, state, settings, client, persist());  // a burst: held with a notice
    // FAIL_ALERT_THRESHOLD failures raise the alert, the second post. Both posts carry the reply
    // option and thread key, and their targets show no requestId even with idempotent_posts on.
    for (uint32_t i = 0; i < FAIL_ALERT_THRESHOLD; ++i)
        record_outcome(f, state, settings, client, persist(), Result<void>(std::unexpected(Error("down"))));
    auto requests = posts();
    ASSERT_EQ(requests.size(), 2u);
    for (const TestRequest& r : requests) {
        EXPECT_EQ(r.target, "/v1/spaces/R1/messages?key=k&" + kReply);
        EXPECT_TRUE(r.body.ends_with(R"(,"thread":{"threadKey":")" + feed_thread_key(f) + "\"}}")) << r.body;
    }
    // The alert text quotes 20 failed polls, the threshold's count.
    EXPECT_NE(requests[1].body.find("has failed 20 polls"), std::string::npos);
}

TEST_F(DeliveryCycleTest, IdempotentPostsCarryTheEntrysIdAgainWhenItIsRetried) {
    settings.idempotent_posts = true;
    Feed f = feed("A", 2, "/v1/spaces/R1/messages?key=k");
    // The sink answers in this order: the first post gets 500 and the second gets the default
    // response.
    answer({TestResponse{.status = 500}, TestResponse{}});
    // In the first cycle entry 1 fails and entry 2 still posts; the second cycle retries entry 1
    // with the same id.
    run_feed_cycle({f}, state, settings, client, persist());
    run_feed_cycle({f}, state, settings, client, persist());
    auto requests = posts();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(state.feeds[state_key(f)].seen.size(), 2u);
    // Ids recomputed from the state key and each entry's key must match what was sent.
    const std::string id1 = entry_request_id(state_key(f), "/A/1");
    const std::string id2 = entry_request_id(state_key(f), "/A/2");
    EXPECT_EQ(requests[0].target, "/v1/spaces/R1/messages?key=k&requestId=" + id1) << "failed";
    EXPECT_EQ(requests[1].target, "/v1/spaces/R1/messages?key=k&requestId=" + id2);
    EXPECT_EQ(requests[2].target, "/v1/spaces/R1/messages?key=k&requestId=" + id1) << "the retry, same id";
}

TEST_F(DeliveryCycleTest, AQuotaAnswerHoldsEveryFeedOfTheRoomUntilItsRetryAfterWhileOtherRoomsPost) {
    // RoomPacing outlives each cycle, so a quota hold recorded in one pass is still in force in
    // the next.
    RoomPacing rooms(settings.room_posts_per_minute);
    Feed a = feed("A", 2, "/v1/spaces/R1/messages?key=a");
    Feed b = feed("B", 1, "/v1/spaces/R1/messages?key=b");  // the same room through another webhook
    Feed c = feed("C", 1, "/v1/spaces/R2/messages?key=c");
    // Only the first post, A 1, gets the 429 with Retry-After 90. A and B share room spaces/R1
    // through different webhook keys, and C is in spaces/R2.
    answer({TestResponse{.status = 429, .headers = {{"Retry-After", "90"}}, .body = "quota"}});
    run_feed_cycle({a, b, c}, state, settings, client, persist(), nullptr, &rooms);
    // The sink records A 1 even though it was refused; A 2 and B 1 are not sent, while C 1 posts.
    EXPECT_EQ(posted_to(), (std::vector<std::string>{"/v1/spaces/R1/messages: {\"text\":\"[A] *A 1*\"}",
                                                     "/v1/spaces/R2/messages: {\"text\":\"[C] *C 1*\"}"}));
    auto held = logs.with_message("Google Chat room held after its quota answer; pausing until next cycle");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(*held[0].field("feed"), "B");
    EXPECT_EQ(*held[0].field("room"), "spaces/R1");
    EXPECT_EQ(*held[0].field("retry_after_secs"), "90");
    // B's entry is not marked seen, so it is offered again once the room reopens.
    EXPECT_TRUE(state.feeds[state_key(b)].seen.empty());

    // The next pass, 60 seconds on, still inside the Retry-After.
    set_now_for_tests(kNow + 60);
    {
        std::lock_guard lock(doc_mu);
        // A new C entry shows that room R2 still posts while R1 waits.
        documents["/C.xml"] = rss("C", 1, 2);
    }
    run_feed_cycle({a, b, c}, state, settings, client, persist(), nullptr, &rooms);
    // Only C 2 is added, and the held line count rises to 3, one each for A and B in this pass.
    ASSERT_EQ(posts().size(), 3u);
    EXPECT_EQ(posted_to().back(), "/v1/spaces/R2/messages: {\"text\":\"[C] *C 2*\"}");
    EXPECT_EQ(logs.count("Google Chat room held after its quota answer; pausing until next cycle"), 3u);

    // Past it, room R1 takes posts again.
    set_now_for_tests(kNow + 91);
    // At 91 seconds after the 429, the 90-second Retry-After has passed, so A posts both entries
    // and then B posts.
    run_feed_cycle({a, b, c}, state, settings, client, persist(), nullptr, &rooms);
    auto all = posted_to();
    EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()),
              (std::vector<std::string>{"/v1/spaces/R1/messages: {\"text\":\"[A] *A 1*\"}",
                                        "/v1/spaces/R1/messages: {\"text\":\"[A] *A 2*\"}",
                                        "/v1/spaces/R1/messages: {\"text\":\"[B] *B 1*\"}"}));
}

TEST_F(DeliveryCycleTest, AQuotaAnswerWithoutRetryAfterHoldsTheRoomForThisPassOnly) {
    RoomPacing rooms(settings.room_posts_per_minute);
    Feed a = feed("A", 1, "/v1/spaces/R1/messages?key=a");
    Feed b = feed("B", 1, "/v1/spaces/R1/messages?key=b");
    // Without Retry-After the room is held only for the rest of the pass: A's post gets 429 and B
    // waits. The next pass posts A 1 again and B 1, which makes three posts.
    answer({TestResponse{.status = 429}});
    run_feed_cycle({a, b}, state, settings, client, persist(), nullptr, &rooms);
    EXPECT_EQ(posts().size(), 1u);
    run_feed_cycle({a, b}, state, settings, client, persist(), nullptr, &rooms);
    EXPECT_EQ(posts().size(), 3u);
    EXPECT_EQ(state.feeds[state_key(a)].seen.size(), 1u);
    EXPECT_EQ(state.feeds[state_key(b)].seen.size(), 1u);
}

TEST_F(DeliveryCycleTest, ADeliveredPostsDebugLineNamesTheMessageGoogleReturned) {
    // Enabling debug logging captures the per-entry verdict lines.
    testing::DebugLogging debug;
    Feed f = feed("A", 1, "/v1/spaces/R1/messages?key=k&token=SECRETtoken");
    // The sink returns a message resource name, which the "posted" verdict line carries in its
    // message field.
    answer({TestResponse{.body = R"({"name":"spaces/R1/messages/abc.abc","text":"x"})"}});
    run_feed_cycle({f}, state, settings, client, persist());
    std::vector<LogEvent> posted;
    for (const LogEvent& e : logs.with_message("entry verdict"))
        if (*e.field("verdict") == "posted") posted.push_back(e);
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_NE(posted[0].field("message"), nullptr);
    EXPECT_EQ(*posted[0].field("message"), "spaces/R1/messages/abc.abc");
}

}  // namespace
}  // namespace tarnwick
