// Pacing per Google Chat room: a room (space) takes a limited number of
// message writes per minute, shared by every feed and webhook posting into
// it, and a quota answer (429) holds the whole room.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace tarnwick {

class RoomPacing {
public:
    using Clock = std::chrono::steady_clock;

    // No window of the given length may hold more than posts_per_window
    // posts to one room (0 counts as 1).
    explicit RoomPacing(size_t posts_per_window, std::chrono::milliseconds window = std::chrono::seconds(60));

    // How long a post to room must wait, from now, to keep the room's
    // window within its quota; zero when it may go at once.
    std::chrono::milliseconds wait_before_post(const std::string& room, Clock::time_point now) const;
    // A post to room was answered (or failed) at `at`. Counted whatever
    // the outcome: a post that failed may still have reached the room.
    void record_post(const std::string& room, Clock::time_point at);

    // A quota answer from room: nothing more goes there in this pass, and
    // nothing before retry_at (Unix time) when the answer named one.
    void hold(const std::string& room, std::optional<int64_t> retry_at);
    struct Hold {
        std::optional<int64_t> until;  // Unix time; nullopt: the rest of the pass
    };
    // Whether room is held at now_unix, and until when.
    std::optional<Hold> held(const std::string& room, int64_t now_unix) const;
    // A new pass: holds for the rest of a pass end; Retry-After times stay.
    void start_pass();

    size_t posts_per_window() const { return quota_; }

private:
    struct Room {
        std::deque<Clock::time_point> posts;  // within the last window, oldest first
        bool held_this_pass = false;
        std::optional<int64_t> retry_at;
    };
    size_t quota_;
    std::chrono::milliseconds window_;
    std::map<std::string, Room> rooms_;
};

}  // namespace tarnwick
