/*
 * Checks how poll_delay turns an HTTP response into an optional NotBefore: the earliest time of
 * the next poll and the reason it was chosen, drawn from Retry-After, Cache-Control max-age,
 * Expires, Date and Age. Each table case runs poll_delay with the fixed clock kNow and a one-day
 * limit. It then compares the offset from kNow and the reason, or expects nothing when no wait
 * applies. Separate tests cover a zero limit, saturation at the int64 maximum and the UTC text
 * that format_utc produces.
 */
#include <gtest/gtest.h>

#include <limits>

#include "retrieval/fetch.h"

namespace tarnwick {
namespace {

constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z
// Passed as the limit, so oversized Retry-After values, far-off dates and huge max-age values are
// expected to be clamped to exactly 86400 rather than dropped.
constexpr int64_t kDay = 86400;

struct Case {
    const char* name;
    HttpResponse response;
    std::optional<int64_t> delay;  // expected not_before - kNow
    // Defaults to MaxAge so Cache-Control cases need not name it; only the Retry-After and Expires
    // cases set it.
    WaitReason reason = WaitReason::MaxAge;
};

HttpResponse answer(long status) { return HttpResponse{.status = status}; }

// Takes the response by value and returns the modified copy; capture-less lambdas convert to the
// function pointer, which is why no case lambda captures anything.
HttpResponse with(HttpResponse r, void (*set)(HttpResponse&)) {
    set(r);
    return r;
}

TEST(PollDelay, FollowsWhatTheAnswerAsksBoundedAndIgnoringGarbage) {
    // The cases show these rules. Retry-After is honoured only on 429 and 503, and only as whole
    // non-negative seconds (blanks trimmed) or a future HTTP date; the date case lies ten minutes
    // after kNow, hence 600. max-age counts on 200 and 304 but not on 404, and it beats Expires. A
    // max-age of 0, or a result after subtracting Age that is not positive (900 - 1000), gives
    // nothing. An Age that is not a non-negative number counts as 0.
    const Case cases[] = {
        {"429 Retry-After seconds", with(answer(429), [](HttpResponse& r) { r.retry_after = "120"; }), 120,
         WaitReason::RetryAfter},
        {"503 Retry-After seconds", with(answer(503), [](HttpResponse& r) { r.retry_after = " 30 "; }), 30,
         WaitReason::RetryAfter},
        {"Retry-After as an HTTP date",
         with(answer(429), [](HttpResponse& r) { r.retry_after = "Fri, 15 Jan 2027 08:10:00 GMT"; }), 600,
         WaitReason::RetryAfter},
        {"Retry-After date in the past",
         with(answer(429), [](HttpResponse& r) { r.retry_after = "Fri, 15 Jan 2027 07:00:00 GMT"; }), std::nullopt},
        {"Retry-After negative", with(answer(429), [](HttpResponse& r) { r.retry_after = "-120"; }), std::nullopt},
        {"Retry-After fraction", with(answer(429), [](HttpResponse& r) { r.retry_after = "1.5"; }), std::nullopt},
        {"Retry-After garbage", with(answer(503), [](HttpResponse& r) { r.retry_after = "soon"; }), std::nullopt},
        {"Retry-After huge", with(answer(429), [](HttpResponse& r) { r.retry_after = "99999999999999999999999"; }),
         kDay, WaitReason::RetryAfter},
        {"Retry-After far-off date", with(answer(429), [](HttpResponse& r) { r.retry_after = "Sat, 1 Jan 9999 00:00:00 GMT"; }),
         kDay, WaitReason::RetryAfter},
        {"Retry-After on a 200 is not ours", with(answer(200), [](HttpResponse& r) { r.retry_after = "120"; }),
         std::nullopt},
        {"Retry-After on a 500", with(answer(500), [](HttpResponse& r) { r.retry_after = "120"; }), std::nullopt},
        {"429 without Retry-After", answer(429), std::nullopt},
        {"max-age", with(answer(200), [](HttpResponse& r) { r.cache_control = "public, max-age=900"; }), 900},
        {"max-age on a 304", with(answer(304), [](HttpResponse& r) { r.cache_control = "max-age=900"; }), 900},
        {"max-age less Age", with(answer(200), [](HttpResponse& r) {
             r.cache_control = "max-age=900";
             r.age = "300";
         }), 600},
        {"Age beyond max-age", with(answer(200), [](HttpResponse& r) {
             r.cache_control = "max-age=900";
             r.age = "1000";
         }), std::nullopt},
        {"garbage Age counts as none", with(answer(200), [](HttpResponse& r) {
             r.cache_control = "max-age=900";
             r.age = "-5";
         }), 900},
        {"quoted, upper case", with(answer(200), [](HttpResponse& r) { r.cache_control = "no-transform,MAX-AGE=\"60\""; }),
         60},
        {"s-maxage is for shared caches", with(answer(200), [](HttpResponse& r) { r.cache_control = "s-maxage=600"; }),
         std::nullopt},
        {"max-age huge", with(answer(200), [](HttpResponse& r) { r.cache_control = "max-age=31536000000"; }), kDay},
        {"max-age negative", with(answer(200), [](HttpResponse& r) { r.cache_control = "max-age=-1"; }), std::nullopt},
        {"max-age zero", with(answer(200), [](HttpResponse& r) { r.cache_control = "max-age=0"; }), std::nullopt},
        {"Expires against Date", with(answer(200), [](HttpResponse& r) {
             // The server's clock runs an hour behind; the lifetime counts.
             r.date = "Fri, 15 Jan 2027 07:00:00 GMT";
             // Lifetime is Expires minus Date, 07:20:00 - 07:00:00 = 1200 s, added to kNow, so the
             // server's skewed clock does not shift the result.
             r.expires = "Fri, 15 Jan 2027 07:20:00 GMT";
         }), 1200, WaitReason::Expires},
        {"Expires without Date", with(answer(200), [](HttpResponse& r) { r.expires = "Fri, 15 Jan 2027 08:05:00 GMT"; }),
         300, WaitReason::Expires},
        {"Expires less Age", with(answer(200), [](HttpResponse& r) {
             r.expires = "Fri, 15 Jan 2027 08:05:00 GMT";
             // Expires 300 s after kNow, less an Age of 100, leaves 200.
             r.age = "100";
         }), 200, WaitReason::Expires},
        {"Expires 0 is already expired", with(answer(200), [](HttpResponse& r) { r.expires = "0"; }), std::nullopt},
        {"max-age wins over Expires", with(answer(200), [](HttpResponse& r) {
             r.cache_control = "max-age=60";
             r.expires = "Fri, 15 Jan 2027 09:00:00 GMT";
         }), 60},
        {"nothing asked", answer(200), std::nullopt},
        {"max-age on a 404 is not ours", with(answer(404), [](HttpResponse& r) { r.cache_control = "max-age=900"; }),
         std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<NotBefore> got = poll_delay(c.response, kNow, kDay);
        if (!c.delay) {
            // On failure the stream shows the offset that was unexpectedly returned.
            EXPECT_FALSE(got) << c.name << ": " << (got ? got->time - kNow : 0);
            continue;
        }
        // ASSERT ends this test at the first missing result, so got is never dereferenced while
        // empty.
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->time - kNow, *c.delay) << c.name;
        EXPECT_EQ(got->reason, c.reason) << c.name;
    }
}

TEST(PollDelay, ALimitOfZeroHonoursNothingAndHugeLimitsDoNotOverflow) {
    HttpResponse r = answer(429);
    r.retry_after = "120";
    // A zero limit suppresses even a valid 120 s request rather than yielding a zero wait.
    EXPECT_FALSE(poll_delay(r, kNow, 0));
    r.retry_after = "99999999999999999999";
    // With the limit at the int64 maximum, kNow plus the huge delay must saturate to the maximum
    // instead of wrapping negative.
    std::optional<NotBefore> got = poll_delay(r, kNow, std::numeric_limits<int64_t>::max());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->time, std::numeric_limits<int64_t>::max());
}

TEST(PollDelay, TimesAreWrittenInUtc) { EXPECT_EQ(format_utc(kNow), "2027-01-15T08:00:00Z"); }

}  // namespace
}  // namespace tarnwick
