// Temporary stand-ins until the poll loop and the single pass are written.
#include "shell/run_modes.h"

namespace tarnwick {

int run_once_pass(const Settings&, HttpClient&, State&) { return 0; }

int poll_loop(const Settings&, HttpClient&, State&) { return 0; }

}  // namespace tarnwick
