// Reading the feeds file with a version, and replacing it atomically.
#pragma once

#include <sys/types.h>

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

// Replaces path with text, whole or not at all, as the state file is
// written: a temporary file beside it (".{name}.editor-tmp", created
// exclusively and never through a symbolic link, a stale one removed
// first), written, flushed to stable storage, renamed over path, and the
// directory flushed. The new file keeps the old one's permission bits and,
// where the process may, its owner; a new file gets new_file_mode. When path is
// a symbolic link the file it points to is replaced, and the link stays.
// Errors: "writing {temp}" and "replacing {path}", each with the system
// error; the temporary file is removed on failure.
Result<void> replace_file(const std::string& path, std::string_view text, mode_t new_file_mode = 0640);

}  // namespace tarnwick::editor
