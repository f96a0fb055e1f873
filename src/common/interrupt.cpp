#include "common/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include "common/service_manager.h"

namespace tarnwick {

namespace {

std::atomic<bool> g_interrupted{false};
bool g_fail_install = false;
int g_pipe[2] = {-1, -1};

extern "C" void on_sigint(int) {
    g_interrupted.store(true);
    if (g_pipe[1] >= 0) {
        int saved = errno;
        char b = 1;
        [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
        errno = saved;
    }
}

}  // namespace

bool install_interrupt_handler() {
    if (g_fail_install) return false;
    if (g_pipe[0] < 0) {
        if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    }
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &sa, nullptr) == 0;
}

// Every place that looks for Ctrl-C is one where the service is alive and
// answering, so it doubles as the watchdog keep-alive.
bool interrupt_requested() {
    notify_watchdog();
    return g_interrupted.load();
}

bool sleep_interruptible(std::chrono::milliseconds d) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + d;
    // A long wait wakes up in time for the next watchdog keep-alive.
    const int64_t slice = watchdog_period() ? std::max<int64_t>(watchdog_period()->count() / 2, 1) : 60000;
    for (;;) {
        if (interrupt_requested()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        int timeout = static_cast<int>(std::min<int64_t>(left, std::min<int64_t>(slice, 60000)));
        if (g_pipe[0] >= 0) {
            struct pollfd p {g_pipe[0], POLLIN, 0};
            int r = ::poll(&p, 1, timeout);
            if (r > 0) {
                char buf[64];
                while (::read(g_pipe[0], buf, sizeof buf) > 0) {
                }
            }
        } else {
            ::usleep(static_cast<useconds_t>(timeout) * 1000);
        }
    }
}

void reset_interrupt_for_tests() { g_interrupted.store(false); }

void fail_interrupt_install_for_tests(bool fail) { g_fail_install = fail; }

void request_interrupt_for_tests() { on_sigint(SIGINT); }

}  // namespace tarnwick
