#include "compose/room_pacing.h"

#include <algorithm>

namespace tarnwick {

RoomPacing::RoomPacing(size_t posts_per_window, std::chrono::milliseconds window)
    : quota_(std::max<size_t>(posts_per_window, 1)), window_(window) {}

std::chrono::milliseconds RoomPacing::wait_before_post(const std::string& room, Clock::time_point now) const {
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return std::chrono::milliseconds(0);
    const std::deque<Clock::time_point>& posts = it->second.posts;
    // The posts still inside the window that would end with a post now.
    auto inside = std::find_if(posts.begin(), posts.end(), [&](Clock::time_point t) { return t + window_ > now; });
    const size_t count = static_cast<size_t>(posts.end() - inside);
    if (count < quota_) return std::chrono::milliseconds(0);
    // The window may take a post once the oldest post that would leave
    // too many in it has left.
    const Clock::time_point free_at = *(posts.end() - static_cast<std::ptrdiff_t>(quota_)) + window_;
    // Rounded up: a wait cut a fraction short would still be too early.
    return std::chrono::ceil<std::chrono::milliseconds>(free_at - now);
}

void RoomPacing::record_post(const std::string& room, Clock::time_point at) {
    std::deque<Clock::time_point>& posts = rooms_[room].posts;
    posts.push_back(at);
    // Only the last quota_ posts can ever decide a wait.
    while (posts.size() > quota_) posts.pop_front();
}

void RoomPacing::hold(const std::string& room, std::optional<int64_t> retry_at) {
    Room& r = rooms_[room];
    r.held_this_pass = true;
    if (retry_at && (!r.retry_at || *retry_at > *r.retry_at)) r.retry_at = retry_at;
}

std::optional<RoomPacing::Hold> RoomPacing::held(const std::string& room, int64_t now_unix) const {
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return std::nullopt;
    const Room& r = it->second;
    if (r.retry_at && *r.retry_at > now_unix) return Hold{r.retry_at};
    if (r.held_this_pass) return Hold{std::nullopt};
    return std::nullopt;
}

void RoomPacing::start_pass() {
    for (auto& [name, room] : rooms_) room.held_this_pass = false;
}

}  // namespace tarnwick
