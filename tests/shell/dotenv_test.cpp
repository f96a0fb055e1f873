// The .env loader: line syntax, where the file is found, and that the
// process environment always wins.
#include "shell/dotenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/env_guard.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseDotenv, FollowsTheUsualLineSyntax) {
    struct Case {
        const char* name;
        std::string text;
        Pairs want;
    } cases[] = {
        {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
        {"blank lines and comments", "\n  \n# A=1\n   # B=2\nC=3", {{"C", "3"}}},
        {"CR LF line ends", "A=1\r\nB='x'\r\nC=\"y\"\r\n", {{"A", "1"}, {"B", "x"}, {"C", "y"}}},
        {"export prefix", "export A=1\nexport\tB=2\nexport=3\n", {{"A", "1"}, {"B", "2"}, {"export", "3"}}},
        {"blanks around the equals sign", "  A = 1 \nB\t=\t2\t\n", {{"A", "1"}, {"B", "2"}}},
        {"empty values", "A=\nB=''\nC=\"\"\nD= # nothing\n", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
        {"unquoted comment needs a blank before #", "A=x #c\nB=x#y\nC=#z\n", {{"A", "x"}, {"B", "x#y"}, {"C", "#z"}}},
        {"unquoted keeps inner quotes and equals signs", "A=it's \"so\"\nB=k=v==\n",
         {{"A", "it's \"so\""}, {"B", "k=v=="}}},
        {"single quotes are literal", R"(A='a\nb #c $X' # comment)", {{"A", R"(a\nb #c $X)"}}},
        {"double quotes decode four escapes", R"(A="a\nb\tc\\d\"e\qf #g")", {{"A", "a\nb\tc\\d\"e\\qf #g"}}},
        {"quoted values may span lines", "A=\"one\ntwo\"\nB='x\r\ny'\nC=3",
         {{"A", "one\ntwo"}, {"B", "x\r\ny"}, {"C", "3"}}},
        {"no expansion", "A=$HOME\nB=${HOME}", {{"A", "$HOME"}, {"B", "${HOME}"}}},
        {"UTF-8 is kept", "A=caf\xC3\xA9\n", {{"A", "caf\xC3\xA9"}}},
        {"names with digits and underscores", "_A1=1\na_b=2\n", {{"_A1", "1"}, {"a_b", "2"}}},
        {"later duplicates are kept in order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_dotenv(c.text), c.want) << c.name;
}

// Each bad line is dropped on its own. An unclosed quote costs only its line, so B=2 after it
// still loads, unlike a closed quote, which may span lines. The NUL row builds its string with an
// explicit length of 9, since the const char* constructor would stop at the NUL.
TEST(ParseDotenv, SkipsMalformedLinesAndKeepsTheOthers) {
    struct Case {
        const char* name;
        std::string text;
        Pairs want;
    } cases[] = {
        {"no equals sign", "A=1\nJUST_A_NAME\nB=2", {{"A", "1"}, {"B", "2"}}},
        {"name starts with a digit", "1A=1\nB=2", {{"B", "2"}}},
        {"name with a dash or dot", "A-B=1\nA.B=2\nC=3", {{"C", "3"}}},
        {"empty name", "=1\nB=2", {{"B", "2"}}},
        {"unterminated single quote skips only its line", "A='open\nB=2\n", {{"B", "2"}}},
        {"unterminated double quote skips only its line", "A=\"open\nB=2\n", {{"B", "2"}}},
        {"text after a closing quote", "A='x' y\nB=\"x\"y\nC=3", {{"C", "3"}}},
        {"NUL byte in a value", std::string("A=x\0y\nB=2", 9), {{"B", "2"}}},
        {"export alone", "export\nexport \nB=2", {{"B", "2"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_dotenv(c.text), c.want) << c.name;
}

// find_dotenv looks in the given directory, then in each parent upward, and the first regular file
// named exactly .env wins. The steps below add files from the top down, so each new one is nearer
// than the last.
TEST(FindDotenv, TakesTheWorkingDirectoryFirstThenTheNearestAncestor) {
    TempDir dir;
    auto deep = dir.path() / "a" / "b" / "c";
    std::filesystem::create_directories(deep);
    EXPECT_EQ(find_dotenv(deep), std::nullopt);  // assumes no .env above the temp dir

    write_file((dir.path() / ".env").string(), "X=top\n");
    EXPECT_EQ(find_dotenv(deep), dir.path() / ".env");

    write_file((dir.path() / "a" / ".env").string(), "X=a\n");
    EXPECT_EQ(find_dotenv(deep), dir.path() / "a" / ".env");

    // A directory named .env is not the file.
    std::filesystem::create_directory(deep / ".env");
    // The .env directory inside deep is passed over, so the search still climbs to a/.env.
    EXPECT_EQ(find_dotenv(deep), dir.path() / "a" / ".env");

    // b.env only ends in .env and must not match. The .env in a/b, one level above deep, then
    // becomes the nearest.
    write_file((deep / "b.env").string(), "");
    write_file((dir.path() / "a" / "b" / ".env").string(), "X=b\n");
    EXPECT_EQ(find_dotenv(deep), dir.path() / "a" / "b" / ".env");
}

// Changes the working directory for one test.
class ScopedChdir {
public:
    // The old directory is saved before switching, and the destructor returns to it when the scope
    // ends. The working directory is shared by the whole process, which is why each load_dotenv
    // call below sits in its own block.
    explicit ScopedChdir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedChdir() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

// The .env sits in the parent of work, so only the ancestor search reaches it. A variable the
// process already has keeps its value, even an empty one. The first of two duplicate lines wins,
// and a broken line does not stop the lines after it.
TEST(LoadDotenv, SetsOnlyVariablesTheProcessDoesNotHave) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "work");
    write_file((dir.path() / ".env").string(),
               "TARNWICK_T_NEW=from file\nTARNWICK_T_SET=from file\nTARNWICK_T_EMPTY=from file\n"
               "TARNWICK_T_TWICE=first\nTARNWICK_T_TWICE=second\nbroken line\nTARNWICK_T_AFTER=after\n");
    EnvGuard env;
    env.unset("TARNWICK_T_NEW");
    env.set("TARNWICK_T_SET", "from process");
    env.set("TARNWICK_T_EMPTY", "");
    env.unset("TARNWICK_T_TWICE");
    env.unset("TARNWICK_T_AFTER");
    {
        ScopedChdir cd(dir.path() / "work");
        load_dotenv();
    }
    EXPECT_STREQ(std::getenv("TARNWICK_T_NEW"), "from file");
    EXPECT_STREQ(std::getenv("TARNWICK_T_SET"), "from process");
    EXPECT_STREQ(std::getenv("TARNWICK_T_EMPTY"), "");  // set, though empty
    EXPECT_STREQ(std::getenv("TARNWICK_T_TWICE"), "first");
    EXPECT_STREQ(std::getenv("TARNWICK_T_AFTER"), "after");
}

// The packaged units turn the lookup off: a stray .env above the service's
// working directory must not switch it to a dry run.
TEST(LoadDotenv, TheSwitchTurnsTheLookupOff) {
    TempDir dir;
    write_file((dir.path() / ".env").string(), "TARNWICK_T_DRY=true\n");
    struct Case {
        const char* value;  // of TARNWICK_NO_DOTENV; nullptr: unset
        bool loaded;
    } cases[] = {{nullptr, true}, {"true", false}, {" ON ", false}, {"1", false}, {"0", true}, {"", true}};
    for (const Case& c : cases) {
        EnvGuard env;
        env.unset("TARNWICK_T_DRY");
        if (c.value)
            env.set("TARNWICK_NO_DOTENV", c.value);
        else
            env.unset("TARNWICK_NO_DOTENV");
        {
            ScopedChdir cd(dir.path());
            load_dotenv();
        }
        // Whether the file was loaded shows only in whether TARNWICK_T_DRY now exists.
        EXPECT_EQ(std::getenv("TARNWICK_T_DRY") != nullptr, c.loaded) << (c.value ? c.value : "unset");
    }
}

TEST(LoadDotenv, AnUnreadableFileIsPassedOverSilently) {
    TempDir dir;
    write_file((dir.path() / ".env").string(), "TARNWICK_T_SECRET=1\n");
    // Removing every permission makes the file unreadable to an ordinary user.
    std::filesystem::permissions(dir.path() / ".env", std::filesystem::perms::none);
    EnvGuard env;
    env.unset("TARNWICK_T_SECRET");
    testing::LogCapture logs;
    {
        ScopedChdir cd(dir.path());
        load_dotenv();
    }
    if (::geteuid() != 0) {  // root reads it anyway
        EXPECT_EQ(std::getenv("TARNWICK_T_SECRET"), nullptr);
    }
    // No log event is expected, whether the file was skipped or, as root, read.
    EXPECT_TRUE(logs.events().empty());
}

}  // namespace
}  // namespace tarnwick
