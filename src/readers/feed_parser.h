// Feed documents (RSS 0.9x/2.0, RSS 0.90/1.0, Atom 1.0) into Channels.
//
// The body is read by the strict XML reader of readers/xml.h (any
// declared or detected encoding, decoded before libxml2 sees it; no
// network, no file system, no DTD) as a stream: entries are read one at a
// time as they end, never from a tree of the whole document. The root
// element decides which reader applies; the other one reports that root,
// so the failure message still names both. Nothing here keeps a reference
// to the body after returning.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "readers/dates.h"
#include "readers/item.h"

namespace tarnwick {

// RSS first, then Atom; then once more after repairing bare ampersands
// (logging a WARN when that succeeds). Failure message:
// "not a valid feed (as RSS: {rss_error}; as Atom: {atom_error})".
Result<Channel> parse_feed(std::string_view body);

// Escapes every '&' that does not start an entity or character reference.
// Returns the repaired text and the number of repairs.
std::pair<std::string, size_t> repair_ampersands(std::string_view text);

// What the Atom reader takes from a document (RFC 4287).
struct AtomLink {
    std::string href;
    std::string rel;  // "alternate" when the element has no rel
};

struct AtomEntry {
    std::optional<std::string> title;  // text value as written; absent without a title element
    std::optional<std::string> id;
    std::vector<AtomLink> links;       // document order; links without href are left out
    std::optional<DateTime> published;
    DateTime updated{0, 0};            // 1970-01-01T00:00:00Z without an updated element
    // As HTML, whatever the type: "text" escaped, "html" as written, "xhtml"
    // serialized as HTML; absent for an out-of-line (src) or binary content.
    std::optional<std::string> summary;
    std::optional<std::string> content;
    std::vector<Category> categories;  // term as the name, scheme as the domain
};

struct AtomFeed {
    std::string title;
    std::vector<AtomEntry> entries;
};

// One Atom entry as an Item: link choice (first "alternate", else first
// link), pub_date from published, else updated, in RFC 2822 form; summary
// to description, content to content, categories as they are.
Item atom_entry_to_item(AtomEntry&& entry);

// Atom feed to Channel: the feed title, no link, every entry in order.
Channel atom_to_channel(AtomFeed&& feed);

}  // namespace tarnwick
