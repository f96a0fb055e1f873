// An exclusive advisory lock (flock) on a lock file, held for the life of
// the object. The kernel releases it when the descriptor closes, so it
// never outlives its process, whatever ends that process (SIGKILL too).
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "common/file.h"

namespace tarnwick {

class FileLock {
public:
    // Takes the lock on path without waiting, creating the file (mode 0644
    // before the umask) when it is missing, and writes this process's id
    // into it for whoever finds it taken. owner_of: a file whose owner and
    // group a newly created lock file takes over when the process may set
    // them (a root run must not leave a lock the service's user cannot
    // open). The lock file itself is never removed: removing it would let
    // two processes lock two different files under one name.
    // Result: a held lock, or one that is not held because another process
    // holds it (holder() then gives that process's id when known). Errors:
    // the system error of opening or locking the file.
    static Result<FileLock> try_take(const std::string& path, const std::string& owner_of = "");

    bool held() const { return held_; }
    // The process holding the lock, as written into the file by it; only
    // when !held().
    std::optional<long> holder() const { return holder_; }

private:
    FileDescriptor fd_;
    bool held_ = false;
    std::optional<long> holder_;
};

}  // namespace tarnwick
