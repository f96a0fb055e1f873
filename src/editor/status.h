// The service's status record (written at the end of every pass, beside the
// state file as status.json unless STATUS_FILE says otherwise) as the
// editor's health column shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/json_reader.h"

namespace tarnwick::editor {

// The answer of GET /api/status from the record's text (nullopt: no file)
// at unix time now:
// {"record": "current" | "stale" | "absent" | "unreadable", "path",
//  "error" (unreadable), "last_pass_end", "poll_interval_seconds",
//  "feeds_file_error", "feeds": [{"url", "label", "state_key", "room",
//  "enabled", "paused_until", "last_attempt", "last_success", "last_error",
//  "last_cause", "fail_streak", "pending", "skipped_until",
//  "skip_reason"}]}; the last two are null unless the last pass skipped the
//  feed at its server's request and that time is still to come.
// Stale: the last pass ended more than two poll intervals ago. Feed URLs
// are masked (again: the service masks them already).
json::Value health_view(const std::optional<std::string>& text, std::string_view path, int64_t now);

}  // namespace tarnwick::editor
