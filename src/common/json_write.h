// JSON string writing shared by the state file and the webhook body.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// Appends s as a JSON string: quotes, with \" \\ \b \f \n \r \t and \u00XX
// for the other control characters; every other byte (UTF-8 included) as is.
void append_json_string(std::string& out, std::string_view s);

}  // namespace tarnwick
