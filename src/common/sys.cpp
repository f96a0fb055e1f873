/*
 * Wraps the few system calls the service needs: whole-file reads through a FileDescriptor, Unix
 * time with a test override held in a function-local static, and environment lookup.
 */
#include "common/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "common/file.h"

namespace tarnwick {

namespace {

// An empty value means the real clock is used; set_now_for_tests fills or clears it.
std::optional<int64_t>& fixed_now() {
    static std::optional<int64_t> value;
    return value;
}

}  // namespace

Result<std::optional<std::string>> read_file_if_exists(const std::string& path) {
    FileDescriptor f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f.valid()) {
        // A missing file is not an error: the result holds an empty optional.
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(os_error(errno));
    }
    struct stat st {};
    // If fstat fails, st stays zeroed, so neither the directory check nor the reservation applies.
    if (::fstat(f.get(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
    std::string data;
    if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    // The stat size only reserves space. Reading goes on until read returns 0, and EINTR restarts
    // the read.
    for (;;) {
        ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return std::optional<std::string>(std::move(data));
}

Error not_utf8_error() { return Error("stream did not contain valid UTF-8"); }

int64_t now_unix() {
    if (fixed_now()) return *fixed_now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void set_now_for_tests(std::optional<int64_t> fixed) { fixed_now() = fixed; }

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace tarnwick
