// The stop signals (Ctrl-C's SIGINT, and SIGTERM from systemd, kill or a
// container runtime), SIGHUP as a request for a pass now, and waits that
// they cut short.
#pragma once

#include <chrono>
#include <csignal>
#include <string_view>

namespace tarnwick {

// Installs the handler of SIGINT and SIGTERM. Until then both have their
// default effect. Returns false when the handler cannot be set up.
bool install_interrupt_handler();

// Installs the handler of SIGHUP: from then on it asks for the next pass
// at once (wait_for_next_pass) instead of ending the process.
bool install_reload_handler();

// True once SIGINT or SIGTERM arrived after install_interrupt_handler().
bool interrupt_requested();

// The same, without the watchdog keep-alive that interrupt_requested()
// sends: for the run modes that are no service waiting on its manager.
bool interrupt_pending();

// The poll loop's farewell line for the stop signal that arrived first:
// "received SIGTERM, shutting down" for SIGTERM, else "received Ctrl-C,
// shutting down".
std::string_view shutdown_message();

// Sleeps for d, or until an interrupt arrives. Returns true when it ended
// because of an interrupt (also when one was already pending).
bool sleep_interruptible(std::chrono::milliseconds d);

enum class WaitEnd { Elapsed, Interrupted, PassRequested };

// The poll loop's wait between passes: sleeps for d, or until an interrupt
// (which wins) or a SIGHUP arrives; a SIGHUP that arrived during the pass
// ends the wait at once. Consumes the SIGHUP it reports.
WaitEnd wait_for_next_pass(std::chrono::milliseconds d);

// Tests: forget delivered signals.
void reset_interrupt_for_tests();

// Tests: make install_interrupt_handler fail (installing nothing) while
// set; and deliver a signal as if it had arrived (SIGINT by default).
void fail_interrupt_install_for_tests(bool fail);
void request_interrupt_for_tests(int signal_number = SIGINT);
void request_pass_for_tests();

}  // namespace tarnwick
