// The chat text of one entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/feeds_file.h"
#include "readers/item.h"

namespace tarnwick {

// The most bytes of UTF-8 Google Chat accepts in one message text.
inline constexpr size_t kMaxMessageBytes = 32000;

// The message text of one entry: bold title line, date, body, digest
// sections or headline list, link. Never fails. Label, date and link are
// inserted as they are, unescaped; the title too, with each run of white
// space (line breaks included) made one space and none at either end.
//
// The text never exceeds kMaxMessageBytes unless the link line alone does:
// a longer message loses the end of its body, digest or headline list
// first, then the end of its title, each cut on a character boundary and
// marked with "\u2026"; the link line is never cut.
std::string compose_message(const Item& item, const Feed& feed);

// True when a keyword, trimmed of white space and not empty, occurs in text;
// both sides compared with ASCII letters lowered.
bool contains_any_keyword(const std::vector<std::string>& keywords, std::string_view text);

}  // namespace tarnwick
