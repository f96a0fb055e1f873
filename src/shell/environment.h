// Reading the environment into Settings, and the start-up feed list.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "config/feeds_file.h"
#include "config/settings.h"

namespace tarnwick {

// Reads the environment. Malformed values fall back to their defaults, so
// this never fails.
Settings load_settings();

// One reading of the feeds file: the whole record, and whether the file
// was there.
struct LoadedFeedsFile {
    FeedsFile file;
    bool found = false;
};

// Reads and parses the feeds file at path, once. A missing file gives the
// FEED_URL single feed or the empty list, with an empty watchlist. Errors:
// "reading {path}" and "parsing {path}", with the cause beneath.
Result<LoadedFeedsFile> load_feeds_file(const std::string& path);

// The feed list of load_feeds_file(path).
Result<std::vector<Feed>> load_feeds(const std::string& path);

// Logs WARN "unknown keys in feeds file; ignored" (path, keys:
// describe_unknown_keys) when the file has any; nothing otherwise.
void warn_unknown_keys(const std::string& path, const FeedsFile& file);

bool env_flag(const char* name, bool default_value);

// The status file when STATUS_FILE is unset: status.json in the state
// file's folder.
std::string default_status_file(const std::string& state_file);

}  // namespace tarnwick
