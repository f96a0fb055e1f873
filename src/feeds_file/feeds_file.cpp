#include "feeds_file/feeds_file.h"

namespace tarnwick {

const std::string& display_name(const Feed& feed) { return feed.label ? *feed.label : feed.url; }

const std::string& target_webhook(const Feed& feed, const std::string& default_webhook) {
    return feed.webhook ? *feed.webhook : default_webhook;
}

}  // namespace tarnwick
