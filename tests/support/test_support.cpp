#include "support/test_support.h"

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

TempDir::TempDir() {
    std::random_device rd;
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
