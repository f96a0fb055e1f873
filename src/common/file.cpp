#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <utility>

namespace tarnwick {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() { return std::exchange(fd_, -1); }

Result<void> FileDescriptor::close() {
    int fd = release();
    if (fd < 0) return {};
    // Linux releases the descriptor even when close reports EINTR; a retry
    // could close a descriptor another part of the process just opened.
    if (::close(fd) != 0 && errno != EINTR) return fail(os_error(errno));
    return {};
}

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

namespace {

// 0, or the errno of a failed fsync.
int fsync_errno(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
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

// Writes the content through fill and leaves it on stable storage.
Result<void> fill_synced(FileDescriptor file, const std::function<Result<void>(int fd)>& fill) {
    TRY(fill(file.get()));
    // Without this flush a power loss shortly after the rename can leave the
    // new name pointing at an empty or partial file on ext4/xfs.
    if (int err = fsync_errno(file.get())) return fail(os_error(err));
    return file.close();
}

}  // namespace

Result<FileDescriptor> create_fresh_file(const std::string& path, mode_t mode) {
    // Opening an existing name would write through a planted symbolic or
    // hard link into the file it points to, and block on a FIFO; so the name
    // is removed and created anew. O_EXCL refuses anything that reappears
    // in between (and never follows a link); one retry covers a stale file
    // racing in, a second loss is reported.
    for (int attempt = 0;; ++attempt) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
        if (fd >= 0) {
            FileDescriptor file(fd);
            // The umask applies at creation; the bits asked for are meant.
            if (::fchmod(fd, mode) != 0) {
                int err = errno;
                ::unlink(path.c_str());
                return fail(os_error(err));
            }
            return file;
        }
        if (errno != EEXIST || attempt > 0) return fail(os_error(errno));
    }
}

mode_t mode_to_keep(const std::string& path, mode_t default_mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return default_mode;
}

void keep_owner(int fd, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    struct stat mine {};
    if (::fstat(fd, &mine) != 0 || (mine.st_uid == st.st_uid && mine.st_gid == st.st_gid)) return;
    // Root may give the file to anyone: a save by root then leaves the file
    // to the service's user, who must go on saving it. Anyone else may at
    // least keep its group when a member of it.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 && mine.st_gid != st.st_gid) (void)!::fchown(fd, -1, st.st_gid);
    // A change of owner clears set-id bits; the mode asked for stays.
    if (st.st_mode & (S_ISUID | S_ISGID)) (void)!::fchmod(fd, st.st_mode & 07777);
}

Result<void> replace_file(const std::string& path, const std::string& temp, mode_t default_mode, std::string_view what,
                          const std::function<Result<void>(int fd)>& fill) {
    const std::string writing = "writing temp " + std::string(what) + " " + temp;
    auto file = create_fresh_file(temp, mode_to_keep(path, default_mode));
    if (!file) return fail(writing, std::move(file).error());
    keep_owner(file->get(), path);
    if (auto written = fill_synced(std::move(*file), fill); !written) {
        ::unlink(temp.c_str());
        return fail(writing, std::move(written).error());
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // Taken before anything else can overwrite it.
        Error cause = os_error(errno);
        ::unlink(temp.c_str());
        return fail("renaming temp " + std::string(what) + " into " + path, std::move(cause));
    }
    if (auto synced = sync_directory(parent_directory(path)); !synced)
        return fail("renaming temp " + std::string(what) + " into " + path, std::move(synced).error());
    return {};
}

Result<std::string> link_target(const std::string& path) {
    constexpr int kMaxLinks = 40;
    std::string current = path;
    for (int depth = 0; depth < kMaxLinks; ++depth) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return current;
            return fail(os_error(errno));
        }
        if (!S_ISLNK(st.st_mode)) return current;
        std::string target(static_cast<size_t>(PATH_MAX), '\0');
        ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) return fail(os_error(errno));
        target.resize(static_cast<size_t>(n));
        current = target.starts_with('/') ? target : parent_directory(current) + "/" + target;
    }
    return fail(os_error(ELOOP));
}

Result<void> write_file_atomically(const std::string& path, std::string_view bytes, mode_t default_mode,
                                   std::string_view what, LinkAtPath link) {
    return write_file_atomically(
        path, default_mode, what, [bytes](const TextSink& sink) { sink(bytes); }, link);
}

Result<void> write_file_atomically(const std::string& path, mode_t default_mode, std::string_view what,
                                   const std::function<void(const TextSink&)>& write, LinkAtPath link) {
    std::string target = path;
    if (link == LinkAtPath::WriteTarget) {
        auto resolved = link_target(path);
        if (!resolved) return fail("following the link " + path, std::move(resolved).error());
        target = std::move(*resolved);
    }
    return replace_file(target, target + ".tmp", default_mode, what, [&write](int fd) -> Result<void> {
        std::optional<Error> failure;
        const TextSink sink = [fd, &failure](std::string_view piece) {
            if (failure) return false;
            if (Result<void> written = write_all(fd, piece); !written) failure = std::move(written).error();
            return !failure;
        };
        write(sink);
        if (failure) return fail(std::move(*failure));
        return {};
    });
}

Result<void> check_can_create(const std::string& temp, std::string_view what) {
    auto file = create_fresh_file(temp, 0600);
    if (!file) return fail("writing temp " + std::string(what) + " " + temp, std::move(file).error());
    (void)file->close();
    ::unlink(temp.c_str());
    return {};
}

}  // namespace tarnwick
