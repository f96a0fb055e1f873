// The benchmarks' clock: process CPU time (user and system, all threads).
// The machine is shared with other builds, and CPU time wanders far less
// than wall time there.
#pragma once

#include <ctime>

inline double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
