// Option matching: whole, case-sensitive arguments in any order; anything
// else is ignored.
#include "shell/command_line.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// version, help, check, health_check
CommandLine flags(bool version, bool help, bool check, bool health_check) {
    // The four arguments map in order onto version, help, check and health_check, so each table
    // row below reads as a pattern of 0s and 1s.
    CommandLine c;
    c.version = version;
    c.help = help;
    c.check = check;
    c.health_check = health_check;
    return c;
}

// Each row pairs an argument list with the flags it must set. The last row holds near-misses: a
// different case, an attached =value, a single dash, no dash, -h, -v, a trailing digit and a lone
// --. Every one of them must leave all flags false, so only whole, exact spellings count and -V is
// the one short alias.
TEST(CommandLine, OptionsAreMatchedWholeAndExactly) {
    struct Case {
        std::vector<std::string_view> args;
        CommandLine want;
    } cases[] = {
        {{}, flags(0, 0, 0, 0)},
        {{"--version"}, flags(1, 0, 0, 0)},
        {{"-V"}, flags(1, 0, 0, 0)},
        {{"--help"}, flags(0, 1, 0, 0)},
        {{"--check"}, flags(0, 0, 1, 0)},
        {{"--health-check"}, flags(0, 0, 0, 1)},
        {{"x", "--check", "--health-check", "y"}, flags(0, 0, 1, 1)},
        {{"--Check", "--check=1", "-check", "check", "-h", "-v", "--HELP", "--help=all", "-V1", "--"}, flags(0, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        CommandLine got = parse_command_line(c.args);
        std::string shown;
        // Joins the arguments with trailing blanks so a failing expectation shows which row broke.
        for (auto a : c.args) shown += std::string(a) + " ";
        EXPECT_EQ(got.version, c.want.version) << shown;
        EXPECT_EQ(got.help, c.want.help) << shown;
        EXPECT_EQ(got.check, c.want.check) << shown;
        EXPECT_EQ(got.health_check, c.want.health_check) << shown;
    }
}

// Recognised options never show up in unknown. Every other argument is kept in the order given,
// including case variants such as --Check.
TEST(CommandLine, CollectsTheArgumentsItIgnores) {
    struct Case {
        std::vector<std::string_view> args;
        std::vector<std::string> unknown;
    } cases[] = {
        {{"--check", "-V", "--health-check", "--help"}, {}},
        {{"--Check", "x", "--check"}, {"--Check", "x"}},
        // The feed named after --explain is its value, not an argument.
        {{"--explain", "--bogus", "--verbose"}, {"--verbose"}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_command_line(c.args).unknown, c.unknown) << c.args.size();
}

// The file is the next argument taken verbatim, so --check here becomes the path and sets no flag.
// An --import-opml with nothing after it sets import_opml_without_file, and the =value spellings
// match neither option.
TEST(CommandLine, OpmlOptionsTakeTheirFileAsTheNextArgument) {
    CommandLine import = parse_command_line({"--import-opml", "--check"});
    EXPECT_EQ(import.import_opml, "--check") << "the argument after it, whatever it is";
    EXPECT_FALSE(import.check);
    EXPECT_TRUE(parse_command_line({"x", "--import-opml"}).import_opml_without_file);
    EXPECT_FALSE(parse_command_line({"--import-opml", "f.opml"}).import_opml_without_file);
    EXPECT_TRUE(parse_command_line({"--export-opml"}).export_opml);
    EXPECT_FALSE(parse_command_line({"--export-opml=x", "--import-opml=f"}).export_opml);
    EXPECT_FALSE(parse_command_line({"--import-opml=f"}).import_opml.has_value());
}

TEST(CommandLine, TheUsageNamesEveryOptionWithinEightyColumns) {
    std::string usage = usage_text();
    for (const char* option : {"--check", "--health-check", "--status", "--json", "--help", "--version", "-V",
                               "--explain FEED", "--import-opml FILE", "--export-opml"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    // With a trailing newline, find always hits a newline inside the loop, so end never becomes
    // npos and end - start cannot wrap.
    ASSERT_EQ(usage.back(), '\n');
    size_t start = 0;
    while (start < usage.size()) {
        size_t end = usage.find('\n', start);
        EXPECT_LE(end - start, 80u) << usage.substr(start, end - start);
        start = end + 1;
    }
}

}  // namespace
}  // namespace tarnwick
