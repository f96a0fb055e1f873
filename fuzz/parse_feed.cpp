// Feed bodies over arbitrary bytes: parsing must never crash, hang or leak,
// and whatever it accepts must come out as UTF-8 text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "check.h"
#include "common/text.h"
#include "quiet_logs.h"
#include "readers/feed_parser.h"

using namespace tarnwick;
using tarnwick::fuzzing::check;

namespace {

void check_text(const std::optional<std::string>& s) {
    if (s) check(is_valid_utf8(*s));
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::quiet_logs();
    auto channel = parse_feed(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!channel) {
        check(is_valid_utf8(channel.error().message()));
        return 0;
    }
    check(is_valid_utf8(channel->title) && is_valid_utf8(channel->link));
    for (const Item& item : channel->items) {
        check_text(item.title);
        check_text(item.link);
        check_text(item.description);
        check_text(item.content);
        check_text(item.guid);
        check_text(item.pub_date);
        for (const Category& c : item.categories) {
            check(is_valid_utf8(c.name));
            check_text(c.domain);
        }
    }
    return 0;
}
