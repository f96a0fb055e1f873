// Loading and saving the state file.
#include "state/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <utility>

#include "common/sys.h"
#include "common/text.h"

namespace tarnwick {

namespace {

// Owns one open file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Closes now and reports the result: on some file systems (NFS) a
    // deferred write error only shows up here.
    Result<void> close() {
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && errno != EINTR) return fail(os_error(errno));
        return {};
    }

private:
    int fd_;
};

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        // A regular file never accepts zero bytes of a non-empty write unless
        // something is wrong; looping would spin forever.
        if (n == 0) return fail(os_error(EIO));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// 0, or the errno of a failed fsync.
int fsync_errno(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// Text is streamed to the file in chunks of this size: a state of a
// million keys is tens of megabytes, which need not sit in memory at once.
constexpr size_t kSaveChunk = 256 * 1024;

// Creates or truncates path, writes the state's text into it and leaves it
// on stable storage.
Result<void> write_synced_state_file(const std::string& path, const State& state) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid()) return fail(os_error(errno));
    std::optional<Error> write_error;
    const std::function<bool(std::string_view)> drain = [&](std::string_view piece) {
        if (auto written = write_all(file.get(), piece); !written) write_error = std::move(written).error();
        return !write_error;
    };
    if (!write_state_json_chunked(state, kSaveChunk, drain)) return fail(std::move(*write_error));
    // Without this flush a power loss shortly after the rename can leave the
    // new name pointing at an empty or partial file on ext4/xfs, and a state
    // file that does not parse stops the service from starting.
    if (int err = fsync_errno(file.get())) return fail(os_error(err));
    return file.close();
}

std::string parent_directory(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Makes a rename inside the directory durable.
Result<void> sync_directory(const std::string& dir) {
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(os_error(errno));
    // Some file systems cannot sync a directory (EINVAL); the rename is then
    // as durable as they make it.
    if (int err = fsync_errno(fd.get()); err != 0 && err != EINVAL) return fail(os_error(err));
    return fd.close();
}

}  // namespace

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
    auto read = read_file_if_exists(path);
    if (!read) return fail("reading state file " + path, std::move(read).error());
    if (!*read) return State{};
    const std::string& text = **read;
    if (!is_valid_utf8(text)) return fail("reading state file " + path, not_utf8_error());
    if (auto state = parse_state_json(text)) {
        repair_seen_keys(*state);
        return std::move(*state);
    }
    if (auto legacy = parse_legacy_state_json(text)) return migrate_legacy_state(std::move(*legacy), legacy_feed_key);
    return fail("could not parse state file " + path);
}

Result<void> save_state(const State& state, const std::string& path) {
    const std::string temp = temp_state_path(path);
    if (auto written = write_synced_state_file(temp, state); !written)
        return fail("writing temp state file " + temp, std::move(written).error());
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("renaming temp state file into " + path, os_error(errno));
    if (auto synced = sync_directory(parent_directory(path)); !synced)
        return fail("renaming temp state file into " + path, std::move(synced).error());
    return {};
}

}  // namespace tarnwick
