#include "compose/room_pacing.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Clock = RoomPacing::Clock;

// Posts to rooms as fast as the pacing lets them, on a simulated clock
// (requests take `answer` each), and checks every window of every room.
TEST(RoomPacing, NoWindowOfARoomEverHoldsMoreThanItsQuotaWhileRoomsStayApart) {
    struct Case {
        std::string name;
        size_t quota;
        std::chrono::milliseconds answer;
    };
    const Case cases[] = {{"quota 60, quick answers", 60, 5ms}, {"quota 3, slow answers", 3, 900ms},
                          {"quota 1", 1, 0ms}};
    for (const auto& c : cases) {
        RoomPacing pacing(c.quota);
        Clock::time_point now{};
        std::map<std::string, std::vector<Clock::time_point>> sent;
        // Three feeds into room A interleaved with one into room B.
        const char* order[] = {"A", "A", "B", "A", "B"};
        for (int round = 0; round < 40; ++round) {
            const std::string room = order[round % 5];
            now += pacing.wait_before_post(room, now);
            sent[room].push_back(now);  // the room receives it now
            now += c.answer;
            pacing.record_post(room, now);
        }
        for (const auto& [room, times] : sent) {
            for (size_t i = c.quota; i < times.size(); ++i)
                EXPECT_GE(times[i] - times[i - c.quota], 60s) << c.name << " room " << room << " post " << i;
        }
    }
}

TEST(RoomPacing, WaitsOnlyForTheOldestPostThatWouldOverfillTheWindow) {
    RoomPacing pacing(2, 10s);
    Clock::time_point t0{};
    EXPECT_EQ(pacing.wait_before_post("A", t0), 0ms) << "unknown room";
    pacing.record_post("A", t0);
    EXPECT_EQ(pacing.wait_before_post("A", t0 + 1s), 0ms);
    pacing.record_post("A", t0 + 3s);
    EXPECT_EQ(pacing.wait_before_post("A", t0 + 4s), 6s);
    EXPECT_EQ(pacing.wait_before_post("A", t0 + 10s), 0ms);
    EXPECT_EQ(pacing.wait_before_post("A", t0 + 9999999us), 1ms) << "rounded up, never early";
    EXPECT_EQ(pacing.wait_before_post("B", t0 + 4s), 0ms) << "a full room A does not slow room B";
    EXPECT_EQ(RoomPacing(0).posts_per_window(), 1u) << "0 counts as 1";
}

TEST(RoomPacing, AQuotaAnswerHoldsTheRoomForThePassAndUntilItsRetryAfter) {
    RoomPacing pacing(60);
    const int64_t now = 1000;
    pacing.hold("A", std::nullopt);
    pacing.hold("B", now + 90);
    ASSERT_TRUE(pacing.held("A", now));
    EXPECT_FALSE(pacing.held("A", now)->until);
    ASSERT_TRUE(pacing.held("B", now));
    EXPECT_EQ(pacing.held("B", now)->until, now + 90);
    EXPECT_FALSE(pacing.held("C", now));

    pacing.start_pass();
    EXPECT_FALSE(pacing.held("A", now)) << "held for one pass only";
    EXPECT_TRUE(pacing.held("B", now + 60)) << "the Retry-After reaches into the next pass";
    EXPECT_FALSE(pacing.held("B", now + 90));

    // A later, shorter Retry-After never shortens an earlier, longer one.
    pacing.hold("B", now + 10);
    pacing.start_pass();
    EXPECT_TRUE(pacing.held("B", now + 60));
}

}  // namespace
}  // namespace tarnwick
