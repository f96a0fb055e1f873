/*
 * Parses arguments and prints help from one table, kOptions, whose rows name an option, its help
 * text and, through pointers to members, the CommandLine fields it sets. parse_command_line
 * matches each argument against every row in turn; usage_text lays each row's names out in an
 * 18-column field and wraps its help to 58 columns with wrap, so parsing and help cannot drift
 * apart.
 */
#include "shell/command_line.h"

#include <fmt/format.h>

namespace tarnwick {

namespace {

struct Option {
    std::string_view name;
    std::string_view alias;  // empty: none
    // A flag sets flag. An option with an argument (named by argument, as
    // the help shows it) stores the next argument, whatever it is, in
    // value, and sets flag when it comes last and so has none.
    bool CommandLine::*flag;
    std::string_view help;
    // Rows of plain flags leave these at their defaults; a null value is how parse_command_line
    // tells a flag from an option that takes an argument.
    std::string_view argument = {};
    std::optional<std::string> CommandLine::*value = nullptr;
};

// One row per option: parsing and the help text both come from here.
constexpr Option kOptions[] = {
    {"--check", "", &CommandLine::check,
     "load the environment, the feeds file and the state file as start-up does, print a summary and exit "
     "(fetches nothing, writes nothing; status 1 with the start-up error report)"},
    {"--health-check", "", &CommandLine::health_check,
     "examine every enabled feed once and post a report when something needs attention"},
    {"--explain", "", &CommandLine::explain_without_feed,
     "fetch one feed (its url or label in the feeds file) once and print each entry with its key, what would "
     "happen to it and why, and the message it would post; posts nothing, writes nothing",
     "FEED", &CommandLine::explain},
    {"--import-opml", "", &CommandLine::import_opml_without_file,
     "add the feeds of an OPML file that the feeds file lacks, with their titles as labels, keeping "
     "everything else, and print what was added and skipped",
     "FILE", &CommandLine::import_opml},
    {"--export-opml", "", &CommandLine::export_opml, "print the feeds as OPML 2.0 and exit"},
    {"--help", "", &CommandLine::help, "print this help and exit"},
    {"--status", "", &CommandLine::status,
     "print what the running service did in its last pass, from its status file (with --json: the record "
     "itself); status 1 when the record is missing or stale"},
    {"--json", "", &CommandLine::json, "with --status: print the status record as JSON"},
    {"--version", "-V", &CommandLine::version, "print the version and exit"},
};

// Breaks text into lines of at most width characters (ASCII text).
std::string wrap(std::string_view text, size_t width, std::string_view indent) {
    std::string out;
    size_t column = 0;
    while (!text.empty()) {
        // Words split on single spaces only: two spaces in a row yield an empty word, which still
        // adds its separating space, so the gap is kept.
        size_t space = text.find(' ');
        std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        // A word moves to a new line when it and its separating space would pass width: at column
        // 55 with width 58, "entries" gives 55 + 1 + 7 = 63 and wraps. A line's first word is
        // never broken, so a word longer than width overflows.
        if (column > 0 && column + 1 + word.size() > width) {
            out += '\n';
            out += indent;
            // The indent is not counted in column, so continuation lines may hold width characters
            // after it.
            column = 0;
        } else if (column > 0) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
    }
    return out;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string_view>& args) {
    CommandLine line;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        bool known = false;
        for (const Option& o : kOptions) {
            // Matching is exact: "--Check" or "--check=1" match no row and end up in unknown.
            if (arg != o.name && (o.alias.empty() || arg != o.alias)) continue;
            known = true;
            // An option that takes an argument consumes the next one whatever it is, so "--explain
            // --check" explains a feed named "--check" and leaves check unset.
            if (o.value == nullptr)
                line.*o.flag = true;
            else if (i + 1 < args.size())
                line.*o.value = std::string(args[++i]);
            else
                line.*o.flag = true;
            // An argument matches at most one row.
            break;
        }
        if (!known) line.unknown.emplace_back(arg);
    }
    return line;
}

std::string usage_text() {
    std::string text =
        "Usage: tarnwick [--check | --health-check | --status [--json] | --explain FEED |\n"
        "                --import-opml FILE | --export-opml | --help | --version]\n"
        "\n"
        "Relays web feeds into Google Chat rooms. Without an option it polls the\n"
        "feeds file until interrupted (one pass only with RUN_ONCE=true).\n"
        "\n"
        "Options:\n";
    // Twenty spaces: the two-space margin plus the 18-column name field, so wrapped help lines up
    // under the first line's help.
    constexpr std::string_view kIndent = "                    ";
    for (const Option& o : kOptions) {
        // names is what the first column shows, such as "-V, --version" or "--import-opml FILE";
        // past 17 characters, as with the latter's 18, no space would remain before the help, so
        // it stands on its own line.
        std::string names = o.alias.empty() ? std::string(o.name) : fmt::format("{}, {}", o.alias, o.name);
        if (!o.argument.empty()) names += fmt::format(" {}", o.argument);
        // Names too long for their column stand on a line of their own.
        if (names.size() > 17)
            text += fmt::format("  {}\n{}{}\n", names, kIndent, wrap(o.help, 58, kIndent));
        else
            text += fmt::format("  {:<18}{}\n", names, wrap(o.help, 58, kIndent));
    }
    text +=
        "\n"
        "Settings come from the environment and an optional .env file: see\n"
        "tarnwick(1). The feeds file is described in tarnwick-feeds(5).\n";
    return text;
}

}  // namespace tarnwick
