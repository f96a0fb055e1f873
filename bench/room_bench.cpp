// Pacing per Google Chat room: 1,000 entries from 10 feeds into 2 rooms,
// through the feed cycle's posting path, against a loopback sink that
// notes when each post arrived. Time is scaled down: the room's window is
// 60 s / SCALE and the post interval 1.2 s / SCALE, so the quota holds per
// scaled minute and the run takes seconds.
//
//   room_bench [SCALE [QUOTA [POST_INTERVAL_MS]]]     defaults 100, 60, 1200
//
// Prints, per room, the posts, the most posts any window held, and the
// rate in posts per (scaled) minute, against the quota.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "bench_clock.h"
#include "common/log.h"
#include "compose/room_pacing.h"
#include "cycles/feed_cycle.h"
#include "cycles/persist.h"
#include "support/http_test_server.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const long scale = argc > 1 ? std::max(1L, std::atol(argv[1])) : 100;
    const size_t quota = argc > 2 ? static_cast<size_t>(std::max(1L, std::atol(argv[2]))) : 60;
    const long interval_ms = argc > 3 ? std::max(0L, std::atol(argv[3])) : 1200;
    constexpr int kFeeds = 10, kEntries = 100;
    const auto window = std::chrono::milliseconds(60'000 / scale);

    std::mutex mu;
    std::map<std::string, std::vector<Clock::time_point>> arrivals;
    testing::HttpTestServer sink([&](const testing::TestRequest& r) {
        std::lock_guard lock(mu);
        arrivals[r.path].push_back(Clock::now());
        return testing::TestResponse{.status = 200, .body = R"({"name":"spaces/x/messages/y"})"};
    });

    const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("room_bench_{}", ::getpid());
    std::filesystem::create_directories(dir);
    Settings settings;
    settings.state_file = (dir / "state.json").string();
    settings.post_interval = std::chrono::milliseconds(interval_ms / scale);
    settings.room_posts_per_minute = quota;
    State state;
    Persist persist(settings, state);
    auto client = HttpClient::create();
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().report().c_str());
        return 1;
    }
    ::setenv("TARNWICK_LOG", "warn", 1);  // not 1,000 "posted" lines
    init_logging();
    RoomPacing rooms(quota, window);

    std::vector<Feed> feeds;
    for (int f = 0; f < kFeeds; ++f) {
        Feed feed;
        feed.url = fmt::format("http://127.0.0.1/feeds/{}.xml", f);
        feed.label = fmt::format("F{}", f);
        feed.webhook = sink.url(fmt::format("/v1/spaces/R{}/messages?key=k{}", f % 2, f));
        feed.max_burst = kEntries;
        state.seeded.insert(feed.url);
        feeds.push_back(std::move(feed));
    }
    const auto wall0 = Clock::now();
    const double cpu0 = cpu_seconds();
    for (const Feed& feed : feeds) {
        std::vector<Item> items;
        for (int e = kEntries; e >= 1; --e) {
            Item item;
            item.title = fmt::format("Entry {}", e);
            item.guid = fmt::format("{}/entries/{}", feed.url, e);
            items.push_back(std::move(item));
        }
        if (auto done = process_channel(feed, items, state, settings, *client, persist, &rooms); !done) {
            std::fprintf(stderr, "%s\n", done.error().chain().c_str());
            return 1;
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    std::printf("%d entries, %d feeds, 2 rooms; window %lld ms (60 s / %ld), quota %zu, post interval %ld ms / %ld; "
                "wall %.2f s, cpu %.2f s\n",
                kFeeds * kEntries, kFeeds, static_cast<long long>(window.count()), scale, quota, interval_ms, scale,
                wall, cpu_seconds() - cpu0);
    for (auto& [room, times] : arrivals) {
        std::sort(times.begin(), times.end());
        size_t most = 0;
        for (size_t i = 0, j = 0; i < times.size(); ++i) {
            while (times[i] - times[j] >= window) ++j;
            most = std::max(most, i - j + 1);
        }
        const double span = std::chrono::duration<double>(times.back() - times.front()).count();
        const double per_minute = span > 0 ? static_cast<double>(times.size() - 1) / span * 60.0 / static_cast<double>(scale) : 0;
        std::printf("%s: %zu posts, most in any window %zu (quota %zu), %.1f posts per minute\n", room.c_str(),
                    times.size(), most, quota, per_minute);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
