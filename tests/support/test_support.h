// Helpers shared by the test programs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"

// Asserts a Result is a value; on failure prints the whole error chain.
#define EXPECT_OK(expr)                                                                  \
    do {                                                                                 \
        const auto& expect_ok_r_ = (expr);                                               \
        EXPECT_TRUE(expect_ok_r_.has_value()) << "error: " << expect_ok_r_.error().chain(); \
    } while (0)
#define ASSERT_OK(expr)                                                                  \
    do {                                                                                 \
        const auto& assert_ok_r_ = (expr);                                               \
        ASSERT_TRUE(assert_ok_r_.has_value()) << "error: " << assert_ok_r_.error().chain(); \
    } while (0)

namespace tarnwick::testing {

// Collects the log events written while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LogEvent> events() const;
    // Events whose message equals message.
    std::vector<LogEvent> with_message(std::string_view message) const;
    size_t count(std::string_view message) const { return with_message(message).size(); }

private:
    mutable std::mutex mu_;
    std::vector<LogEvent> events_;
};

// A fresh directory under the system temp dir, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A small tmpfs mounted over dir (which must exist) in a mount namespace of
// this process alone, so nothing outside the test sees it; unmounted again
// on destruction. Tests run as root can thus meet a full or a read-only
// file system for real. mounted() is false where the process may not mount
// (not root, no namespaces): such a test skips.
class PrivateTmpfs {
public:
    PrivateTmpfs(std::string dir, size_t bytes);
    ~PrivateTmpfs();
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    // Makes the file system read-only (its files stay as they are).
    bool make_read_only();

private:
    std::string dir_;
    bool mounted_ = false;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content);

}  // namespace tarnwick::testing
