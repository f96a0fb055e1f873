// The chat text of one entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "feeds_file/feeds_file.h"
#include "retrieval/item.h"

namespace tarnwick {

std::string compose_message(const Item& item, const Feed& feed);

bool contains_any_keyword(const std::vector<std::string>& keywords, std::string_view text);

}  // namespace tarnwick
