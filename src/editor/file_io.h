// Reading the feeds file with a version. Saves go through the common
// writer (common/file.h), which replaces the file a link at the path leads to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnwick::editor {

// The version of a file's bytes as the page carries it from load to save:
// "sha256:" and the hex digest, or "absent" when there is no file. A save
// is refused when the file's version is no longer the one it was edited
// from, so that a hand edit or a second editor is never overwritten.
std::string file_version(const std::optional<std::string>& bytes);

struct Snapshot {
    std::optional<std::string> text;  // std::nullopt: there is no file
    std::string version;
};

// Reads the whole file. Errors: "reading {path}" with the system error.
Result<Snapshot> read_snapshot(const std::string& path);

}  // namespace tarnwick::editor
