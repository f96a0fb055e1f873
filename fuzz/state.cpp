// State-file text over arbitrary bytes: reading must never crash or hang,
// and whatever it accepts must write out as text that reads back equal and
// rewrites to the same bytes. Read from a file as it streams in, the bytes
// must give exactly what the strict reader of the whole text gives, or
// nothing (then the whole text is read).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "common/text.h"
#include "quiet_logs.h"
#include "state/state.h"

using namespace tarnwick;
using tarnwick::fuzzing::check;

namespace {

// A file in memory holding the input, by a path open() takes.
std::string as_file(std::string_view input) {
    static const int fd = memfd_create("state", 0);
    check(fd >= 0);
    check(ftruncate(fd, 0) == 0);
    check(pwrite(fd, input.data(), input.size(), 0) == static_cast<ssize_t>(input.size()));
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::quiet_logs();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto streamed = stream_state_file(as_file(input))) {
        check(is_valid_utf8(input));
        auto whole = parse_state_json(input);
        check(whole.has_value() && *whole == *streamed);
    }
    auto state = parse_state_text(input, "https://example.com/feed.xml");
    if (!state) return 0;
    const std::string text = write_state_json(*state);
    check(is_valid_utf8(text));
    auto again = parse_state_json(text);
    check(again.has_value() && *again == *state);
    check(write_state_json(*again) == text);
    return 0;
}
