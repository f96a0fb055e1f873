// Feed documents (RSS 0.9x/2.0, RSS 0.90/1.0, Atom 1.0) into Channels.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "retrieval/item.h"

namespace tarnwick {

// RSS first, then Atom; then once more after repairing bare ampersands
// (logging a WARN when that succeeds). Failure message:
// "not a valid feed (as RSS: {rss_error}; as Atom: {atom_error})".
Result<Channel> parse_feed(std::string_view body);

// Escapes every '&' that does not start an entity or character reference.
// Returns the repaired text and the number of repairs.
std::pair<std::string, size_t> repair_ampersands(std::string_view text);

}  // namespace tarnwick
