#include "editor/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <openssl/evp.h>

#include "common/sys.h"

namespace tarnwick::editor {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now; 0 or the errno of a failed close.
    int close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int fsync_retry(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

}  // namespace

std::string file_version(const std::optional<std::string>& bytes) {
    if (!bytes) return "absent";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes->data(), bytes->size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "sha256:";
    for (unsigned int i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

Result<Snapshot> read_snapshot(const std::string& path) {
    auto read = read_file_if_exists(path);
    if (!read) return fail("reading " + path, std::move(read).error());
    Snapshot s;
    s.text = std::move(*read);
    s.version = file_version(s.text);
    return s;
}

Result<void> replace_file(const std::string& path, std::string_view text, mode_t new_file_mode) {
    std::error_code ec;
    std::filesystem::path target = path;
    if (std::filesystem::is_symlink(target, ec)) {
        auto resolved = std::filesystem::canonical(target, ec);
        if (!ec) target = resolved;
    }
    std::filesystem::path dir = target.parent_path();
    std::string temp = (dir / ("." + target.filename().string() + ".editor-tmp")).string();

    struct stat old {};
    bool had_file = ::stat(target.c_str(), &old) == 0;
    mode_t mode = had_file ? (old.st_mode & 07777) : new_file_mode;

    // A leftover from a crashed save: ours to remove.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail("writing " + temp, os_error(errno));
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail("writing " + temp, os_error(errno));
    auto abandon = [&](int err) {
        ::unlink(temp.c_str());
        return fail("writing " + temp, os_error(err));
    };
    if (had_file) {
        // Best effort: only a privileged editor can give the file back to
        // its owner, and the service reads it either way when it could before.
        if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
        }
    }
    if (::fchmod(fd.get(), mode) != 0) return abandon(errno);
    if (int err = write_all(fd.get(), text)) return abandon(err);
    // Flushed before the rename: otherwise a crash can leave the new name
    // pointing at an empty file.
    if (int err = fsync_retry(fd.get())) return abandon(err);
    if (int err = fd.close()) return abandon(err);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail("replacing " + path, os_error(err));
    }
    // The rename itself lives in the directory.
    Fd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) return fail("replacing " + path, os_error(errno));
    if (int err = fsync_retry(dir_fd.get())) return fail("replacing " + path, os_error(err));
    return {};
}

}  // namespace tarnwick::editor
