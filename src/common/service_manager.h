// What the service tells its service manager (systemd, with Type=notify):
// that it is ready, what it last did, that it is stopping, and watchdog
// keep-alives. Outside a service manager (no NOTIFY_SOCKET) every call
// does nothing, so tests and interactive runs are unaffected.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tarnwick {

// READY=1: start-up is over and the service does its work.
void notify_ready();

// STATUS=...: one line shown by `systemctl status`.
void notify_status(std::string_view status);

// STOPPING=1: the service is shutting down of its own accord.
void notify_stopping();

// WATCHDOG=1 when the manager asked for keep-alives (WatchdogSec) and
// half of its interval has passed since the last one. Cheap enough to be
// called from every place that proves the service is alive.
void notify_watchdog();

// Half the watchdog interval, the longest a wait may last without a
// keep-alive; std::nullopt when no watchdog is armed.
std::optional<std::chrono::milliseconds> watchdog_period();

}  // namespace tarnwick
