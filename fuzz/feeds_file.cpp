// parse_feeds_file on arbitrary bytes: always a value or an error that
// says where the fault is; never a crash, a hang or an abort.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "check.h"
#include "common/text.h"
#include "config/feeds_file.h"

using tarnwick::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto file = tarnwick::parse_feeds_file(text);
    if (file) {
        // Only valid JSON parses, and valid JSON is valid UTF-8.
        check(tarnwick::is_valid_utf8(text));
        for (const tarnwick::Feed& f : file->feeds)
            check(tarnwick::is_valid_utf8(f.url));
    } else {
        const std::string& m = file.error().message();
        check(m.find(" at line ") != std::string::npos && m.find(" column ") != std::string::npos);
    }
    return 0;
}
