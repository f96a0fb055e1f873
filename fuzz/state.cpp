// State-file text over arbitrary bytes: reading must never crash or hang,
// and whatever it accepts must write out as text that reads back equal and
// rewrites to the same bytes.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::quiet_logs();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto state = parse_state_text(input, "https://example.com/feed.xml");
    if (!state) return 0;
    const std::string text = write_state_json(*state);
    check(is_valid_utf8(text));
    auto again = parse_state_json(text);
    check(again.has_value() && *again == *state);
    check(write_state_json(*again) == text);
    return 0;
}
