// Environment settings, read once at start-up.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "feeds_file/feeds_file.h"

namespace tarnwick {

struct Settings {
    std::vector<Feed> feeds;  // the start-up feed list
    std::string feeds_file = "feeds.json";
    std::string default_webhook;
    std::string state_file = "state.json";
    std::chrono::seconds poll_interval{1800};
    std::chrono::milliseconds post_interval{1200};
    bool seed_on_first_run = true;
    bool run_once = false;
    bool dry_run = false;
};

// Reads the environment; fails only when load_feeds fails.
Result<Settings> load_settings();

// The feed list of the feeds file at path; a missing file gives the
// FEED_URL single feed or the empty list. Errors: "reading {path}" and
// "parsing {path}", with the cause beneath.
Result<std::vector<Feed>> load_feeds(const std::string& path);

bool env_flag(const char* name, bool default_value);

}  // namespace tarnwick
