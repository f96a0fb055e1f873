// Fuzz targets whose code logs (repairs, migrations) would flood the
// fuzzer's output; this turns the logger off once per process.
#pragma once

#include <cstdlib>

#include "common/log.h"

namespace tarnwick::fuzzing {

inline void quiet_logs() {
    static const bool done = [] {
        ::setenv("TARNWICK_LOG", "off", 1);
        init_logging();
        return true;
    }();
    (void)done;
}

}  // namespace tarnwick::fuzzing
