// The built binary from the outside: the version answer, argument
// matching, fatal start-up errors on standard error, and the start-up line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::TempDir;
using testing::write_file;

struct RunResult {
    int status = -1;  // exit status, or -1 when killed
    std::string out;
    std::string err;
};

// Runs the binary in dir with exactly the given environment, reading both
// output streams; a run that takes longer than 20 seconds is killed.
RunResult run_binary(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const std::filesystem::path& dir) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    std::vector<std::string> argv_store{TARNWICK_BINARY};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir_str = dir.string();

    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (::chdir(dir_str.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    bool killed = false;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    r.status = (!killed && WIFEXITED(wstatus)) ? WEXITSTATUS(wstatus) : -1;
    return r;
}

// A run in a fresh directory: no feeds file unless a test writes one, a
// state file that does not exist, a single pass, no colours.
class BinaryTest : public ::testing::Test {
protected:
    std::map<std::string, std::string> env{{"RUN_ONCE", "true"}, {"DRY_RUN", "true"}, {"NO_COLOR", "1"}};
    TempDir dir;

    RunResult run(const std::vector<std::string>& args = {}) { return run_binary(args, env, dir.path()); }
};

TEST_F(BinaryTest, VersionArgumentsPrintOnlyTheVersionLine) {
    // Even a broken feeds file and a .env are not looked at.
    write_file(dir.file("feeds.json"), "{");
    write_file(dir.file(".env"), "FEEDS_FILE=/nonexistent/dir/x\n");
    env.erase("RUN_ONCE");  // the poll loop would never end: the version must win
    const std::vector<std::vector<std::string>> arg_sets = {
        {"--version"}, {"-V"}, {"-V", "--health-check"}, {"--health-check", "--version"}, {"extra", "--version", "x"}};
    for (const auto& args : arg_sets) {
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, "tarnwick 1.10.0\n") << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
}

TEST_F(BinaryTest, ArgumentsThatOnlyResembleTheVersionAreIgnored) {
    for (const char* arg : {"--Version", "--version=1", "-v", "version", "-V1", "--health-check=no"}) {
        RunResult r = run({arg});
        EXPECT_EQ(r.status, 0) << arg << "\n" << r.err;
        EXPECT_EQ(r.out.find("tarnwick 1.10.0\n"), std::string::npos) << arg;
        EXPECT_NE(r.out.find("starting tarnwick"), std::string::npos) << arg << "\n" << r.out;
        EXPECT_EQ(r.err, "") << arg;
    }
}

TEST_F(BinaryTest, StartupLineCountsTheStartupFeeds) {
    RunResult none = run();
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.out.find("INFO tarnwick: starting tarnwick version=1.10.0 feeds=0 state_file=state.json "
                            "dry_run=true"),
              std::string::npos)
        << none.out;

    // A closed local port: the single pass fails fast and still ends with 0.
    env["FEED_URL"] = "http://127.0.0.1:9/feed.xml";
    env["DRY_RUN"] = "false";
    RunResult one = run();
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.out.find("starting tarnwick version=1.10.0 feeds=1 state_file=state.json dry_run=false"),
              std::string::npos)
        << one.out;

    // Disabled feeds count too.
    env.erase("FEED_URL");
    write_file(dir.file("feeds.json"),
               R"({"feeds": [{"url": "http://127.0.0.1:9/a", "enabled": false}, {"url": "http://127.0.0.1:9/b", "enabled": false}]})");
    RunResult two = run();
    EXPECT_EQ(two.status, 0) << two.err;
    EXPECT_NE(two.out.find(" feeds=2 "), std::string::npos) << two.out;
}

TEST_F(BinaryTest, DotenvFillsOnlyWhatTheEnvironmentLacks) {
    std::filesystem::create_directory(dir.path() / "sub");
    write_file(dir.file("listed.json"), R"({"feeds": [{"url": "http://127.0.0.1:9/a", "enabled": false}]})");
    write_file(dir.file(".env"), "FEEDS_FILE=" + dir.file("broken.json") + "\nSTATE_FILE='my state.json'\n");
    write_file(dir.file("broken.json"), "{");
    env["FEEDS_FILE"] = dir.file("listed.json");
    RunResult r = run_binary({}, env, dir.path() / "sub");  // .env found in the parent
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("feeds=1 state_file=\"my state.json\""), std::string::npos) << r.out;
}

TEST_F(BinaryTest, BrokenFeedsFilesEndStartupWithTheFaultAndItsPosition) {
    struct Case {
        const char* name;
        std::string doc;
        std::string cause;
    } cases[] = {
        {"syntax error", "{\"feeds\": [\n  {\"url\": \"a\"\n  {\"url\": \"b\"}\n]}",
         "expected `,` or `}` at line 3 column 3"},
        {"duplicate key", "{\"feeds\": [{\"url\": \"a\", \"url\": \"b\"}]}", "duplicate field `url` at line 1 column 25"},
        {"missing url", "{\"feeds\": [\n  {\"label\": \"x\"}\n]}", "missing field `url` at line 2 column 3"},
        {"dedup in capitals", "{\"feeds\": [{\"url\": \"a\", \"dedup\": \"GUID\"}]}",
         "unknown variant `GUID`, expected `guid` or `guid+date` at line 1 column 34"},
        {"enabled null", "{\"feeds\": [{\"url\": \"a\", \"enabled\": null}]}",
         "invalid type: null, expected a boolean at line 1 column 36"},
        {"negative body_chars", "{\"feeds\": [{\"url\": \"a\", \"body_chars\": -5}]}",
         "invalid value: integer `-5`, expected u64 at line 1 column 39"},
        {"fractional digest_item_chars", "{\"feeds\": [{\"url\": \"a\", \"digest_item_chars\": 1.5}]}",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 46"},
    };
    env["FEED_URL"] = "http://127.0.0.1:9/feed.xml";  // a present file wins over FEED_URL
    for (const Case& c : cases) {
        write_file(dir.file("feeds.json"), c.doc);
        RunResult r = run();
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "Error: parsing feeds.json\n\nCaused by:\n    " + c.cause + "\n") << c.name;
        EXPECT_EQ(r.out.find("starting tarnwick"), std::string::npos) << c.name;
    }
}

TEST_F(BinaryTest, UnreadableFeedsFileEndsStartupWithTheSystemError) {
    std::filesystem::create_directory(dir.path() / "feeds.d");
    env["FEEDS_FILE"] = "feeds.d";
    RunResult r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: reading feeds.d\n\nCaused by:\n    Is a directory (os error 21)\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(BinaryTest, BrokenStateFileEndsStartupAfterTheFeedsAreRead) {
    write_file(dir.file("state.json"), "");
    RunResult r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: could not parse state file state.json\n\nCaused by:\n    EOF while parsing a value at line 1 column 1\n");
    EXPECT_EQ(r.out.find("starting tarnwick"), std::string::npos);
}

TEST_F(BinaryTest, AStateDirectoryThatCannotBeWrittenStopsEveryModeButTheHealthCheck) {
    std::filesystem::create_directory(dir.path() / "ro");
    testing::PrivateTmpfs fs(dir.file("ro"), 64 * 1024);
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    write_file(dir.file("ro/state.json"), R"({"feeds": {}})");
    ASSERT_TRUE(fs.make_read_only());
    env["STATE_FILE"] = "ro/state.json";
    const std::string report =
        "Error: state file ro/state.json cannot be saved\n\nCaused by:\n    0: writing temp state file "
        "ro/state.json.tmp\n    1: Read-only file system (os error 30)\n";
    for (bool run_once : {true, false}) {
        env["RUN_ONCE"] = run_once ? "true" : "false";
        RunResult r = run();
        EXPECT_EQ(r.status, 1) << run_once;
        EXPECT_EQ(r.err, report) << run_once;
        EXPECT_EQ(r.out.find("starting tarnwick"), std::string::npos) << run_once;
    }
    // The health check never saves, so it does not ask.
    RunResult health = run({"--health-check"});
    EXPECT_EQ(health.status, 0) << health.err;
    EXPECT_NE(health.out.find("starting tarnwick"), std::string::npos) << health.out;
}

}  // namespace
}  // namespace tarnwick
