/*
 * Forks a child that saves ever larger states in a loop, kills it with SIGKILL after a random
 * delay, and checks that the file left behind loads as one complete save. Fifty rounds use a fixed
 * seed, so the delays are the same on every run. Each loaded file must have a counter equal to its
 * key count, hold its first and last keys, and equal its own rewritten text.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "state/state.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

// The numbering starts at 1000000 so every key has the same length; for example key(0) ends in
// 1000000 and key(49) ends in 1000049.
std::string key(size_t i) { return "https-example-com-entries-" + std::to_string(1000000 + i); }

// Saves ever larger states until killed. Each save holds keys 0..n-1 and a
// counter equal to n, so a reader can tell a whole save from a torn one.
[[noreturn]] void save_forever(const std::string& path) {
    State s;
    FeedState& feed = s.feeds["f"];
    for (size_t n = 0;; ) {
        // Each save adds fifty keys, so after the first pass n is 50 and fail_streak and the key
        // count are both 50.
        for (size_t stop = n + 50; n < stop; ++n) feed.seen.insert(key(n));
        feed.fail_streak = static_cast<uint32_t>(n);
        s.seeded.insert("u" + std::to_string(n));
        // Exit code 3 makes a failed save visible, because the parent expects the child to end by
        // a signal and not by an exit.
        if (!save_state(s, path)) ::_exit(3);
    }
}

TEST(SaveStateCrashSafety, AProcessKilledMidSaveAlwaysLeavesACompleteFile) {
    testing::TempDir dir;
    const std::string path = dir.file("state.json");
    ASSERT_OK(save_state(State{}, path));
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 60000);
    size_t grown = 0;
    for (int round = 0; round < 50; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) save_forever(path);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself, status " << status;

        auto loaded = load_state(path, "");
        ASSERT_OK(loaded);
        if (loaded->feeds.empty()) continue;  // killed before its first save
        const FeedState& feed = loaded->feeds.at("f");
        const size_t n = feed.seen.size();
        EXPECT_EQ(feed.fail_streak, n) << "round " << round;
        EXPECT_TRUE(feed.seen.contains(key(0)) && feed.seen.contains(key(n - 1))) << "round " << round;
        EXPECT_EQ(testing::read_file(path), write_state_json(*loaded)) << "round " << round;
        grown = std::max(grown, n);
    }
    EXPECT_GT(grown, 0u) << "no round saved anything: the test proved nothing";
}

}  // namespace
}  // namespace tarnwick
