// The chat text of one entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "feeds_file/feeds_file.h"
#include "retrieval/item.h"

namespace tarnwick {

// The message text of one entry: bold title line, date, body, digest
// sections or headline list, link. Never fails. Title, label, date and link
// are inserted as they are, unescaped.
std::string compose_message(const Item& item, const Feed& feed);

// True when a keyword, trimmed of white space and not empty, occurs in text;
// both sides compared with ASCII letters lowered.
bool contains_any_keyword(const std::vector<std::string>& keywords, std::string_view text);

}  // namespace tarnwick
