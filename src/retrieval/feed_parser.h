// Feed documents (RSS 0.9x/2.0, RSS 0.90/1.0, Atom 1.0) into Channels.
//
// The body is read by the strict XML reader of retrieval/xml.h (any
// declared or detected encoding; no network, no file system, no DTD), then
// by the RSS reader and the Atom reader in that fixed order. Nothing here
// keeps a reference to the body or to the tree after returning.
#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "retrieval/dates.h"
#include "retrieval/item.h"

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
};

struct AtomFeed {
    std::string title;
    std::vector<AtomEntry> entries;
};

// The RSS reader: a root `rss` (items inside its `channel`) or `rdf:RDF`
// (items beside the channel). Errors name what is missing, e.g.
// "expected root element `rss` or `rdf:RDF`, found `html`".
Result<Channel> read_rss(const xmlDoc& doc);

// The Atom reader: a root `feed` in the Atom 1.0 namespace (any prefix).
// An entry date it cannot read fails the whole document.
Result<AtomFeed> read_atom(const xmlDoc& doc);

// Atom feed to Channel: link choice (first "alternate", else first link),
// pub_date from published, else updated, in RFC 2822 form.
Channel atom_to_channel(AtomFeed&& feed);

}  // namespace tarnwick
