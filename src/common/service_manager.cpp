#include "common/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/file.h"
#include "common/sys.h"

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

// The manager's socket (NOTIFY_SOCKET: a path, or "@name" in the abstract
// namespace), read once like the watchdog settings.
struct NotifyTarget {
    sockaddr_un address{};
    socklen_t length = 0;  // 0: no manager to tell
    FileDescriptor socket{};
};

NotifyTarget& notify_target() {
    static NotifyTarget t = [] {
        NotifyTarget d;
        const std::optional<std::string> path = env_var("NOTIFY_SOCKET");
        // Other address families (vsock) are for managers of virtual
        // machines, not of this service.
        if (!path || path->empty() || (path->front() != '/' && path->front() != '@') ||
            path->size() >= sizeof(d.address.sun_path))
            return d;
        d.address.sun_family = AF_UNIX;
        std::memcpy(d.address.sun_path, path->data(), path->size());
        if (path->front() == '@') d.address.sun_path[0] = '\0';
        // A path name is sent with its terminating NUL; an abstract name
        // is exactly its bytes.
        d.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() +
                                          (path->front() == '/' ? 1 : 0));
        d.socket = FileDescriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!d.socket.valid()) d.length = 0;
        return d;
    }();
    return t;
}

// sd_notify() blocks while the manager's socket queue is full, so a manager
// that stops reading would stall the service, Ctrl-C included. The datagram
// goes without blocking instead; one that cannot go at once is dropped.
// Failures are not ours to report: the manager notices a missing READY or
// keep-alive by itself.
void send(const std::string& message) {
    NotifyTarget& t = notify_target();
    if (t.length == 0) return;
    (void)::sendto(t.socket.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&t.address), t.length);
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
