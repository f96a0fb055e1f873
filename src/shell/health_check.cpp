// Temporary stand-in until the health check run is written.
#include "shell/run_modes.h"

namespace tarnwick {

int run_health_check(const Settings&, HttpClient&) { return 0; }

}  // namespace tarnwick
