// Start-up and run-mode dispatch.
#pragma once

namespace tarnwick {

// The whole program: returns the exit status.
int run_tarnwick(int argc, char** argv);

}  // namespace tarnwick
