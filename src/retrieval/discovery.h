// Feed discovery for watched sites.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/feeds_file.h"
#include "http/http_client.h"

namespace tarnwick {

// The first candidate URL (as listed) that serves a feed with at least one
// entry, or std::nullopt. Never fails and logs nothing of its own.
std::optional<std::string> discover_feed(HttpClient& client, const Watch& watch);

// Feed URLs advertised by the page's link tags, resolved against base.
std::vector<std::string> find_feed_links(std::string_view page, std::string_view base);

}  // namespace tarnwick
