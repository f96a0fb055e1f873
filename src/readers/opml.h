// OPML, the outline format feed readers exchange subscription lists in:
// reading the feeds out of one, and writing a list of feeds as OPML 2.0.
// Reading goes through xml::stream: no network, no external entities.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarnwick {

struct OpmlFeed {
    std::string url;    // the outline's xmlUrl
    std::string title;  // its title, else its text; may be empty
};

// Every outline with an xmlUrl, at any depth (folders are outlines too), in
// document order, each address once (the first outline wins); addresses and
// titles trimmed. Errors: the XML error, or "not an OPML document (the root
// element is {name})".
Result<std::vector<OpmlFeed>> read_opml(std::string_view bytes);

// An OPML 2.0 document titled title with one rss outline per feed.
std::string write_opml(const std::vector<OpmlFeed>& feeds, std::string_view title);

}  // namespace tarnwick
