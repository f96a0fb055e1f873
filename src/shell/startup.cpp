#include "shell/startup.h"

#include <cstdio>
#include <string_view>

namespace tarnwick {

int run_tarnwick(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--version" || a == "-V") {
            std::puts("tarnwick 1.9.0");
            return 0;
        }
    }
    return 0;
}

}  // namespace tarnwick
