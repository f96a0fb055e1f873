// Reading the environment into Settings, and the start-up feed list.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "feeds_file/feeds_file.h"
#include "feeds_file/settings.h"

namespace tarnwick {

// Reads the environment. Malformed values fall back to their defaults, so
// this never fails.
Settings load_settings();

// The feed list of the feeds file at path; a missing file gives the
// FEED_URL single feed or the empty list. Errors: "reading {path}" and
// "parsing {path}", with the cause beneath.
Result<std::vector<Feed>> load_feeds(const std::string& path);

bool env_flag(const char* name, bool default_value);

// The status file when STATUS_FILE is unset: status.json in the state
// file's folder.
std::string default_status_file(const std::string& state_file);

}  // namespace tarnwick
