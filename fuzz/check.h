// The fuzz targets' assertion: a property that does not hold is a finding,
// so it aborts (libFuzzer then saves the input), naming the failed line.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace tarnwick::fuzzing {

inline void check(bool ok, std::source_location where = std::source_location::current()) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
    std::abort();
}

}  // namespace tarnwick::fuzzing
