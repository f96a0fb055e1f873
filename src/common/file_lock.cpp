#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

namespace tarnwick {

namespace {

FileDescriptor open_lock_file(const std::string& path, bool& created) {
    created = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        created = true;
        return FileDescriptor(fd);
    }
    if (errno != EEXIST) return FileDescriptor();
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    // A lock file left by another user (root, say) can still be locked
    // through a read-only descriptor; only the process id is then not noted.
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return FileDescriptor(fd);
}

std::optional<long> read_pid(int fd) {
    char buf[32];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    std::string_view text(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    long pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc{} || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

Result<FileLock> FileLock::try_take(const std::string& path, const std::string& owner_of) {
    bool created = false;
    FileLock lock;
    lock.fd_ = open_lock_file(path, created);
    if (!lock.fd_.valid()) return fail(os_error(errno));
    const int fd = lock.fd_.get();
    if (created && !owner_of.empty()) {
        struct stat st {};
        // Refused unless the process may give the file away: then the lock
        // file is simply this process's own.
        if (::stat(owner_of.c_str(), &st) == 0) (void)!::fchown(fd, st.st_uid, st.st_gid);
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return fail(os_error(errno));
        // An id left by a holder that could not rewrite the file may name a
        // process long gone: only a live one is reported.
        lock.holder_ = read_pid(fd);
        if (lock.holder_ && ::kill(static_cast<pid_t>(*lock.holder_), 0) != 0 && errno != EPERM)
            lock.holder_.reset();
        lock.fd_ = FileDescriptor();
        return lock;
    }
    lock.held_ = true;
    // Best effort: the lock holds whether or not its holder is noted.
    const std::string pid = fmt::format("{}\n", static_cast<long>(::getpid()));
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    return lock;
}

}  // namespace tarnwick
