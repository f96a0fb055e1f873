// Loading and saving the state file.
#include "state/state.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <utility>

#include "common/file.h"
#include "common/sys.h"
#include "common/text.h"

namespace tarnwick {

namespace {

// A fresh state file is readable by its owner only: feed URLs may carry
// credentials.
constexpr mode_t kStateFileMode = 0600;

}  // namespace

FeedState& State::feed_state(std::string_view key) {
    auto it = feeds.find(key);
    if (it != feeds.end()) return it->second;
    note_change();
    return feeds.try_emplace(std::string(key)).first->second;
}

std::string temp_state_path(const std::string& path) {
    size_t name_start = path.rfind('/');
    name_start = (name_start == std::string::npos) ? 0 : name_start + 1;
    std::string_view name = std::string_view(path).substr(name_start);
    // No final name (empty path, root, trailing slash, "." or ".."): the
    // path is used as it is and creating it fails.
    if (name.empty() || name == "." || name == "..") return path;
    size_t dot = name.rfind('.');
    std::string temp;
    if (dot == std::string_view::npos || dot == 0) {
        temp.reserve(path.size() + 9);
        temp = path;
        temp += '.';
    } else {
        temp.assign(path, 0, name_start + dot + 1);
    }
    temp += "json.tmp";
    return temp;
}

Result<State> load_state(const std::string& path, const std::string& legacy_feed_key) {
    // Nearly always a file this service wrote: read as it streams in, so
    // that tens of megabytes of text are never held at once. Anything else
    // is read whole below, where each fault gets its words and position.
    if (std::optional<State> streamed = stream_state_file(path)) {
        repair_seen_keys(*streamed);
        return std::move(*streamed);
    }
    auto read = read_file_if_exists(path);
    if (!read) return fail("reading state file " + path, std::move(read).error());
    if (!*read) return State{};
    const std::string& text = **read;
    // Checked here rather than left to parse_state_text: text that is not
    // UTF-8 is a read failure, not a parse failure.
    if (!is_valid_utf8(text)) return fail("reading state file " + path, not_utf8_error());
    auto state = parse_state_text(text, legacy_feed_key);
    if (!state) return fail("could not parse state file " + path, std::move(state).error());
    return std::move(*state);
}

Result<void> save_state(const State& state, const std::string& path) {
    return replace_file(path, temp_state_path(path), kStateFileMode, "state file", [&state](int fd) -> Result<void> {
        std::optional<Error> write_error;
        const std::function<bool(std::string_view)> drain = [&](std::string_view piece) {
            if (auto written = write_all(fd, piece); !written) write_error = std::move(written).error();
            return !write_error;
        };
        // Streamed: a state of a million keys is tens of megabytes, which
        // need not sit in memory at once.
        if (!write_state_json_chunked(state, kFileChunkBytes, drain)) return fail(std::move(*write_error));
        return {};
    });
}

Result<void> check_state_not_symlink(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    target.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return fail("state file " + path + " is a symbolic link (to " + sanitize_utf8(target) +
                "); set STATE_FILE to the file itself");
}

Result<void> check_state_writable(const std::string& path) {
    TRY(check_state_not_symlink(path));
    if (auto created = check_can_create(temp_state_path(path), "state file"); !created)
        return fail("state file " + path + " cannot be saved", std::move(created).error());
    return {};
}

std::string state_lock_path(const std::string& path) { return path + ".lock"; }

Result<FileLock> lock_state_file(const std::string& path) {
    auto lock = FileLock::try_take(state_lock_path(path), path);
    if (!lock) return fail("locking state file " + path, std::move(lock).error());
    return std::move(*lock);
}

Error state_in_use(const std::string& path, std::optional<long> holder) {
    std::string message = "state file " + path + " is in use by another tarnwick process";
    if (holder) message += " (pid " + std::to_string(*holder) + ")";
    return Error(std::move(message));
}

}  // namespace tarnwick
