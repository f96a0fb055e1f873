// Page watch: an HTML page's headings or links as entries.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "config/feeds_file.h"
#include "http/http_client.h"
#include "readers/item.h"

namespace tarnwick {

// Fetches the page (errors of fetch_page_text) and scans it; logs a WARN
// when the scan finds nothing.
Result<Channel> fetch_page_watch(HttpClient& client, const std::string& url, const PageWatch& settings);

// The entries of a fetched page (scan_page), with fetch_page_watch's
// warning when there are none.
Channel watch_page(const std::string& url, std::string_view page, const PageWatch& settings);

// The page's entries: links mode when settings.link_prefix is present (even
// empty), else headings mode. Never fails; malformed HTML only drops the
// anchor or heading concerned. Linear in the page: once nested or unclosed
// anchors have taken link text worth the page plus 1 MiB, a link's text also
// ends at the next "<a ".
Channel scan_page(const std::string& url, std::string_view page, const PageWatch& settings);

}  // namespace tarnwick
