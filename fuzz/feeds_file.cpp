// parse_feeds_file on arbitrary bytes: always a value or an error that
// says where the fault is; never a crash, a hang or an abort.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "feeds_file/feeds_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto file = tarnwick::parse_feeds_file(text);
    if (file) {
        // Only valid JSON parses, and valid JSON is valid UTF-8.
        if (!tarnwick::is_valid_utf8(text)) std::abort();
        for (const tarnwick::Feed& f : file->feeds)
            if (!tarnwick::is_valid_utf8(f.url)) std::abort();
    } else {
        const std::string& m = file.error().message();
        if (m.find(" at line ") == std::string::npos || m.find(" column ") == std::string::npos) std::abort();
    }
    return 0;
}
