// The command line. Arguments are matched whole and case-sensitively, in
// any order; every argument that is not an option below is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct CommandLine {
    bool version = false;       // --version, -V
    bool help = false;          // --help
    bool check = false;         // --check
    bool health_check = false;  // --health-check
    bool status = false;        // --status
    bool json = false;          // --json (with --status)
    // --explain FEED: the argument after --explain, whatever it is.
    std::optional<std::string> explain;
    bool explain_without_feed = false;  // --explain as the last argument
    // Every other argument, in order: ignored, and named in one warning.
    std::vector<std::string> unknown{};
    // --import-opml FILE, as --explain takes its argument.
    std::optional<std::string> import_opml;
    bool import_opml_without_file = false;
    bool export_opml = false;  // --export-opml
};

CommandLine parse_command_line(const std::vector<std::string_view>& args);

// The --help text, ending in a newline.
std::string usage_text();

}  // namespace tarnwick
