// Fetching feeds and pages through the HTTP client.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "retrieval/http_client.h"
#include "retrieval/item.h"

namespace tarnwick {

// GET url and parse it as a feed. Errors: "fetching feed {url}",
// "feed {url} returned an error status", "reading feed body",
// "parsing feed {url}".
Result<Channel> fetch_feed(HttpClient& client, const std::string& url);

// GET url as text. Errors: "fetching page {url}",
// "page {url} returned an error status", "reading page body".
Result<std::string> fetch_page_text(HttpClient& client, const std::string& url);

}  // namespace tarnwick
