// The optional environment file ".env": NAME=value lines applied to the
// process environment at start-up, never overriding a variable that is
// already set. Nothing here fails or reports anything: a missing,
// unreadable or malformed file is silently passed over.
//
// Syntax, one assignment per line:
//   - blank lines and lines whose first non-blank character is '#' are
//     skipped; a line may end in CR LF;
//   - an optional "export " prefix is dropped;
//   - NAME is [A-Za-z_][A-Za-z0-9_]*; blanks are allowed around '=';
//   - 'single quoted' values are literal; "double quoted" values decode
//     \n \t \\ \" (any other backslash is kept as written); both kinds may
//     span several lines and may be followed by blanks and a # comment;
//   - unquoted values run to the end of the line, end before a '#' that
//     follows a blank, and are trimmed of blanks; quotes inside are kept;
//   - no variable expansion: '$' is an ordinary character.
// A malformed line (no '=', a bad name, an unterminated quote, text after a
// closing quote, a NUL byte) is skipped; the lines around it still apply.
// When a name occurs twice, the first occurrence wins (like the process
// environment, it is already set when the second one is read).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

// The assignments of a .env text, in file order, malformed lines left out.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// The first regular file named ".env" in start or its nearest ancestor.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Set to a true value (as env_flag reads it: 1, true, yes, on), this
// variable of the process environment turns the lookup off.
inline constexpr const char* kNoDotenvVariable = "TARNWICK_NO_DOTENV";

// Finds the file from the working directory and applies it, unless
// kNoDotenvVariable is true.
void load_dotenv();

}  // namespace tarnwick
