// The process-wide settings, read once from the environment at start-up and
// read-only afterwards. The feed list is not among them: it is data, read
// from the feeds file at start-up and again on every pass.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick {

struct Settings {
    std::string feeds_file = "feeds.json";
    std::string default_webhook;  // empty: none
    std::string state_file = "state.json";
    std::chrono::seconds poll_interval{1800};
    std::chrono::milliseconds post_interval{1200};
    bool seed_on_first_run = true;
    bool run_once = false;
    bool dry_run = false;
    // The largest response body kept, in MB (MiB) after gzip decoding.
    uint64_t max_body_mb = 64;
    // The memory all bodies fetched ahead may hold together, in MB (MiB);
    // unset, twice max_body_mb.
    uint64_t max_bodies_mb = 128;
    // Feed fetches in flight at once; 1 fetches strictly one at a time.
    size_t fetch_concurrency = 16;
    // Each request, from sending until its body is read.
    std::chrono::seconds http_timeout{30};
    // Posts one Google Chat room takes in any 60 seconds, from all feeds
    // together (Google Chat's quota per space).
    size_t room_posts_per_minute = 60;
    // Each entry's post carries a requestId derived from the entry, so a
    // repeated post cannot create a second message.
    bool idempotent_posts = false;
    // The longest a server's Retry-After, max-age or Expires may keep a
    // feed from being asked (MAX_POLL_DELAY_HOURS); 0 honours none.
    std::chrono::seconds max_poll_delay{24 * 3600};
    // The status record (STATUS_FILE): status.json beside the state file
    // unless set; empty: none.
    std::string status_file = "status.json";
    // The Prometheus metrics file (METRICS_FILE); empty: none.
    std::string metrics_file;
};

}  // namespace tarnwick
