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

// The stop signal that arrived first (0: none yet).
std::atomic<int> g_stop_signal{0};
std::atomic<bool> g_pass_requested{false};
bool g_fail_install = false;
int g_pipe[2] = {-1, -1};

void wake() {
    if (g_pipe[1] >= 0) {
        int saved = errno;
        char b = 1;
        [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
        errno = saved;
    }
}

extern "C" void on_stop_signal(int sig) {
    int none = 0;
    g_stop_signal.compare_exchange_strong(none, sig);
    wake();
}

extern "C" void on_sighup(int) {
    g_pass_requested.store(true);
    wake();
}

bool open_pipe() {
    if (g_pipe[0] >= 0) return true;
    return ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

bool install(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(sig, &sa, nullptr) == 0;
}

void drain_pipe() {
    char buf[64];
    while (g_pipe[0] >= 0 && ::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
}

// Sleeps until the deadline or until check() holds, waking for the
// watchdog keep-alive in time. True when check() ended it.
template <typename Check>
bool sleep_until(std::chrono::milliseconds d, Check check) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + d;
    // A long wait wakes up in time for the next watchdog keep-alive.
    const int64_t slice = watchdog_period() ? std::max<int64_t>(watchdog_period()->count() / 2, 1) : 60000;
    for (;;) {
        if (check()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        int timeout = static_cast<int>(std::min<int64_t>(left, std::min<int64_t>(slice, 60000)));
        if (g_pipe[0] >= 0) {
            struct pollfd p {g_pipe[0], POLLIN, 0};
            if (::poll(&p, 1, timeout) > 0) drain_pipe();
        } else {
            ::usleep(static_cast<useconds_t>(timeout) * 1000);
        }
    }
}

}  // namespace

// A service manager stops with SIGTERM, a person with Ctrl-C: both end the
// service the same clean way.
bool install_interrupt_handler() {
    if (g_fail_install) return false;
    if (!open_pipe()) return false;
    return install(SIGINT, on_stop_signal) && install(SIGTERM, on_stop_signal);
}

bool install_reload_handler() {
    if (!open_pipe()) return false;
    return install(SIGHUP, on_sighup);
}

// Every place that looks for Ctrl-C is one where the service is alive and
// answering, so it doubles as the watchdog keep-alive.
bool interrupt_requested() {
    notify_watchdog();
    return g_stop_signal.load() != 0;
}

bool interrupt_pending() { return g_stop_signal.load() != 0; }

std::string_view shutdown_message() {
    return g_stop_signal.load() == SIGTERM ? "received SIGTERM, shutting down" : "received Ctrl-C, shutting down";
}

bool sleep_interruptible(std::chrono::milliseconds d) { return sleep_until(d, [] { return interrupt_requested(); }); }

WaitEnd wait_for_next_pass(std::chrono::milliseconds d) {
    sleep_until(d, [] { return interrupt_requested() || g_pass_requested.load(); });
    if (interrupt_requested()) return WaitEnd::Interrupted;
    if (g_pass_requested.exchange(false)) return WaitEnd::PassRequested;
    return WaitEnd::Elapsed;
}

void reset_interrupt_for_tests() {
    g_stop_signal.store(0);
    g_pass_requested.store(false);
}

void fail_interrupt_install_for_tests(bool fail) { g_fail_install = fail; }

void request_interrupt_for_tests(int signal_number) { on_stop_signal(signal_number); }

void request_pass_for_tests() { on_sighup(SIGHUP); }

}  // namespace tarnwick
