/*
 * Implements the shared test helpers. LogCapture installs a log observer that appends events under
 * its mutex and removes the observer on destruction. TempDir makes a randomly named directory and
 * deletes it recursively. PrivateTmpfs mounts a size-limited tmpfs inside a mount namespace
 * entered once per process. read_file and write_file move whole files in binary mode.
 */
#include "support/test_support.h"

#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <random>
#include <sstream>

namespace tarnwick::testing {

LogCapture::LogCapture() {
    set_log_observer([this](const LogEvent& e) {
        std::lock_guard lock(mu_);
        events_.push_back(e);
    });
}

LogCapture::~LogCapture() { set_log_observer({}); }

std::vector<LogEvent> LogCapture::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<LogEvent> LogCapture::with_message(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<LogEvent> out;
    for (const auto& e : events_)
        if (e.message == message) out.push_back(e);
    return out;
}

namespace {

// Once per process: later mounts stay inside this process and its children.
bool enter_private_mount_namespace() {
    // A static local, so unshare and the remount run once even with several PrivateTmpfs.
    // Remounting / recursively private keeps later mounts from reaching the parent namespace. A
    // failure is remembered, so every later PrivateTmpfs stays unmounted.
    static const bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
}

}  // namespace

PrivateTmpfs::PrivateTmpfs(std::string dir, size_t bytes) : dir_(std::move(dir)) {
    if (!enter_private_mount_namespace()) return;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

PrivateTmpfs::~PrivateTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool PrivateTmpfs::make_read_only() {
    return mounted_ && ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

TempDir::TempDir() {
    std::random_device rd;
    // Retries with a new random name until create_directory reports that it made a new directory;
    // it returns false for one that already exists.
    for (;;) {
        auto p = std::filesystem::temp_directory_path() / ("tarnwick-test-" + std::to_string(rd()));
        if (std::filesystem::create_directory(p)) {
            path_ = p;
            break;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner permissions are added back first so a test that made the tree unwritable can still be
    // removed. Errors go into ec, so the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace tarnwick::testing
