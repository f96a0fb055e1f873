// The few operating-system facilities the service uses: whole-file reads,
// the clock and the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnwick {

// Reads a whole file. Returns std::nullopt when the file does not exist
// (ENOENT, which includes the empty path). Other failures (no permission,
// a directory, ...) are the system error. The content is not checked for
// UTF-8 here.
Result<std::optional<std::string>> read_file_if_exists(const std::string& path);

// The error callers put beneath "reading {path}" for text that is not UTF-8.
Error not_utf8_error();

inline constexpr int64_t kSecondsPerDay = 86400;

// Current Unix time in whole seconds (UTC). Tests may fix it.
int64_t now_unix();
void set_now_for_tests(std::optional<int64_t> fixed);

// An environment variable, or std::nullopt when unset.
std::optional<std::string> env_var(const char* name);

}  // namespace tarnwick
