#include "common/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace tarnwick {

namespace {

struct Watchdog {
    std::optional<std::chrono::milliseconds> period;
    std::chrono::steady_clock::time_point last{};
};

// Read once: the manager's variables do not change while the process runs.
Watchdog& watchdog() {
    static Watchdog w = [] {
        Watchdog d;
        uint64_t usec = 0;
        // Keeps WATCHDOG_USEC in the environment (unset_environment 0) and
        // checks WATCHDOG_PID against this process.
        if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
            auto half = std::chrono::milliseconds(usec / 2000);
            d.period = half.count() > 0 ? half : std::chrono::milliseconds(1);
        }
        return d;
    }();
    return w;
}

void send(const std::string& message) {
    // Failures are not ours to report: the manager will notice a missing
    // READY or keep-alive by itself.
    (void)sd_notify(0, message.c_str());
}

}  // namespace

void notify_ready() { send("READY=1"); }

void notify_status(std::string_view status) {
    std::string line = "STATUS=";
    for (char c : status) line += c == '\n' ? ' ' : c;  // one line per assignment
    send(line);
}

void notify_stopping() { send("STOPPING=1"); }

void notify_watchdog() {
    Watchdog& w = watchdog();
    if (!w.period) return;
    auto now = std::chrono::steady_clock::now();
    if (w.last != std::chrono::steady_clock::time_point{} && now - w.last < *w.period / 2) return;
    w.last = now;
    send("WATCHDOG=1");
}

std::optional<std::chrono::milliseconds> watchdog_period() { return watchdog().period; }

}  // namespace tarnwick
