// Ctrl-C (SIGINT) handling for the poll loop, and waits that it cuts short.
#pragma once

#include <chrono>

namespace tarnwick {

// Installs the SIGINT handler. Until then SIGINT has its default effect.
// Returns false when the handler cannot be set up.
bool install_interrupt_handler();

// True once SIGINT arrived after install_interrupt_handler().
bool interrupt_requested();

// Sleeps for d, or until an interrupt arrives. Returns true when it ended
// because of an interrupt (also when one was already pending).
bool sleep_interruptible(std::chrono::milliseconds d);

// Tests: forget a delivered interrupt.
void reset_interrupt_for_tests();

// Tests: make install_interrupt_handler fail (installing nothing) while
// set; and deliver an interrupt as if SIGINT had arrived.
void fail_interrupt_install_for_tests(bool fail);
void request_interrupt_for_tests();

}  // namespace tarnwick
