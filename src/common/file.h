// Owned file descriptors and whole-file replacement that a crash, a full
// disk or a planted link cannot corrupt.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnwick {

// The size of the buffers that large files are streamed through (the state
// file of a million keys is tens of megabytes, which need not sit in memory
// at once).
inline constexpr size_t kFileChunkBytes = size_t{256} * 1024;

// Owns one open file descriptor; closes it once, on destruction or by
// close(). Movable, never copyable.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();

    // Closes now and reports the result: on some file systems (NFS) a
    // deferred write error only shows up here.
    Result<void> close();

private:
    int fd_ = -1;
};

// Writes all of data, repeating after short and interrupted writes.
// Errors: the system error.
Result<void> write_all(int fd, std::string_view data);

// Creates path afresh for writing with the given permission bits (exactly,
// whatever the umask): whatever stands at path first is removed (a file, a
// symbolic or hard link, a FIFO; never followed or written through), then
// the file is created exclusively, without blocking, retrying once when
// something reappears in between. Errors: the system error.
Result<FileDescriptor> create_fresh_file(const std::string& path, mode_t mode);

// The permission bits a replacement of path should get: those of the file
// now at path, so that an operator's chmod lasts, else default_mode.
mode_t mode_to_keep(const std::string& path, mode_t default_mode);

// The owner and group of the regular file at path given to the open file
// fd, as far as the process may set them (root: both; others: the group,
// when a member of it). Nothing when path is missing or not a regular file.
void keep_owner(int fd, const std::string& path);

// Replaces the file at path whole: fill writes the new content into temp
// (created by create_fresh_file with mode_to_keep(path, default_mode), and
// the owner and group of the file it replaces, see keep_owner),
// which is flushed to stable storage and renamed over path; the directory
// is flushed too. After a crash or power loss path holds the old or the new
// complete content; after any failure temp is removed (a partial file would
// keep a full disk full) and path is untouched.
// Errors: "writing temp {what} {temp}" and "renaming temp {what} into
// {path}" (also when the directory flush fails), each with the cause.
Result<void> replace_file(const std::string& path, const std::string& temp, mode_t default_mode, std::string_view what,
                          const std::function<Result<void>(int fd)>& fill);

// What a replacement does with a symbolic link at path.
enum class LinkAtPath {
    Replace,      // the link itself gives way to the new file
    WriteTarget,  // the file the link leads to is replaced (created when the
                  // link dangles) and the link stays, as readers follow it
};

// The file that the chain of symbolic links at path leads to, whether it
// exists or not; path itself when it is no link. Relative links are taken
// from their own directory. Errors: the system error (ELOOP past 40 links).
Result<std::string> link_target(const std::string& path);

// replace_file with bytes as the content and path + ".tmp" as the
// temporary file, which must lie on path's file system. With
// LinkAtPath::WriteTarget both are taken from link_target(path) instead.
Result<void> write_file_atomically(const std::string& path, std::string_view bytes, mode_t default_mode,
                                   std::string_view what = "file", LinkAtPath link = LinkAtPath::Replace);

// Takes a text piece by piece; false once it could not take one, after
// which the rest of the text is dropped.
using TextSink = std::function<bool(std::string_view)>;

// write_file_atomically with the content handed over by write in pieces,
// so that a large text need not be held whole: write gives every piece to
// the sink it is handed. Errors: as write_file_atomically.
Result<void> write_file_atomically(const std::string& path, mode_t default_mode, std::string_view what,
                                   const std::function<void(const TextSink&)>& write,
                                   LinkAtPath link = LinkAtPath::Replace);

// Whether a file can be created at temp: creates it as replace_file would
// and removes it again. Touches nothing but temp. Errors: "writing temp
// {what} {temp}" with the system error.
Result<void> check_can_create(const std::string& temp, std::string_view what);

}  // namespace tarnwick
