// The one-line status the poll loop hands to the service manager after
// each pass (shown by `systemctl status`).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "config/feeds_file.h"
#include "state/state.h"

namespace tarnwick {

// "12 feeds, 1 failing, 3 posted, next pass 10:30" (UTC), with ", 2 held
// back" before the next pass when the burst guard holds feeds. Feeds are
// the enabled ones; one is failing while its failure streak is above zero
// and held back while its burst pause runs (both read from state, under
// the feed's state key); feeds sharing a dedup group count once each.
// posted: entries delivered in the pass that ended at now_unix.
std::string pass_status(const std::vector<Feed>& feeds, const State& state, int64_t now_unix,
                        std::chrono::seconds next_pass_in, size_t posted);

// Where a feeds-file error points, {line, column}, taken from the JSON
// reader's message beneath it (" at line {line} column {column}"); nothing
// for errors without a position (a file that cannot be read).
std::optional<std::pair<size_t, size_t>> error_position(const Error& error);

// The status while the feeds file is invalid: "feeds file invalid since
// 2026-01-09 08:05 UTC (line 3 column 5); using the last good list of 12
// feeds" (the position left out when the error has none). since_unix is
// the first pass that found it so.
std::string feeds_file_invalid_status(int64_t since_unix, const Error& error, size_t feeds_in_use);

}  // namespace tarnwick
