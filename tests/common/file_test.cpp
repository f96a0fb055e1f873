// The one fd owner, atomic whole-file replacement, the lock file and the
// blank trimmer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "common/file.h"
#include "common/file_lock.h"
#include "common/text.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// FileDescriptor can be moved but not copied, so exactly one owner can close a given descriptor,
// which the move test below depends on.
static_assert(!std::is_copy_constructible_v<FileDescriptor> && !std::is_copy_assignable_v<FileDescriptor>);

// F_GETFD fails with -1 on a number that is not an open descriptor, so this probes whether fd is
// still open without changing it.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Moves a descriptor from inner to outer, then checks that inner's destruction leaves it open,
// that close() shuts it and marks the owner invalid, and that a second close() still succeeds.
TEST(FileDescriptor, OwnershipMovesAndTheDescriptorIsClosedOnce) {
    // /dev/null supplies a real open descriptor whose number can be watched after ownership moves.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        FileDescriptor outer;
        {
            FileDescriptor inner(fd);
            // Move assignment; inner is destroyed at the next brace while already empty.
            outer = std::move(inner);
        }
        EXPECT_TRUE(is_open(fd));  // the moved-from owner closed nothing
        EXPECT_EQ(outer.get(), fd);
        // close() returns a checked result rather than failing silently; afterwards F_GETFD must
        // fail on the old number.
        ASSERT_OK(outer.close());
        EXPECT_FALSE(is_open(fd));
        EXPECT_FALSE(outer.valid());
        ASSERT_OK(outer.close());  // closing twice is harmless
    }
}

// The first write creates the file with the requested 0640; the second must replace it whole
// without following a symlink planted at the temporary name, keep the file's current mode, and
// leave no temporary behind.
TEST(WriteFileAtomically, ReplacesTheFileWholeKeepingItsModeAndNothingElse) {
    TempDir dir;
    const std::string path = dir.file("feeds.json");
    ASSERT_OK(write_file_atomically(path, "first", 0640));
    EXPECT_EQ(read_file(path), "first");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 07777 keeps the permission and set-id bits and drops the file-type bits that
    // st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A mode different from the 0640 asked for below shows which mode wins on replacement.
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    const std::string victim = dir.file("victim");
    write_file(victim, "precious");
    // If the writer opened path + ".tmp" by following links, "second" would land in victim; the
    // check on victim's content catches that.
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    ASSERT_OK(write_file_atomically(path, "second", 0640));
    EXPECT_EQ(read_file(path), "second");
    EXPECT_EQ(read_file(victim), "precious");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 0604 rather than the requested 0640: the existing file's mode is kept, and the mode argument
    // only applies to a file that did not exist, as the first write showed.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    // symlink_status does not follow links, so this checks that the .tmp entry itself is gone and
    // not just that its target exists.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".tmp")));
}

// Error chains take the form "<step> temp <name> <temp path>: <errno text>", where the name is the
// fourth argument.
TEST(WriteFileAtomically, FailuresNameTheStepAndTheFileAndLeaveNoTemporary) {
    TempDir dir;
    // The parent directories do not exist, so creating the temporary file fails with ENOENT before
    // anything is written.
    auto missing = write_file_atomically(dir.file("no/such/feeds.json"), "x", 0600, "feeds file");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().chain(),
              "writing temp feeds file " + dir.file("no/such/feeds.json.tmp") + ": " + os_error(ENOENT).message());

    // rename(2) cannot put a file over a non-empty directory.
    std::filesystem::create_directories(dir.file("taken/inside"));
    // The temporary file can be written, but rename fails with EISDIR because "taken" is a
    // directory with a child; the temporary must then be removed.
    auto taken = write_file_atomically(dir.file("taken"), "x", 0600, "feeds file");
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().chain(), "renaming temp feeds file into " + dir.file("taken") + ": " + os_error(EISDIR).message());
    EXPECT_FALSE(std::filesystem::exists(dir.file("taken.tmp")));
}

// A save by root over the service user's file leaves it the user's: else
// every later save of the service fails with "Permission denied".
TEST(WriteFileAtomically, KeepsTheOwnerAndGroupOfTheFileItReplaces) {
    // Handing a file to another uid needs root, so unprivileged runs skip this test.
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    TempDir dir;
    const std::string path = dir.file("state.json");
    write_file(path, "old");
    // The old file gets another uid, gid and mode; the write asks for 0600, yet all three must
    // carry over to the replacement.
    ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_OK(write_file_atomically(path, "new", 0600));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A new file is the writer's own.
    const std::string fresh = dir.file("fresh.json");
    // A new file has no predecessor to copy from, so it stays owned by the writing euid, 0.
    ASSERT_OK(write_file_atomically(fresh, "x", 0600));
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

// Contention is not an error: try_take returns a value whose held() is false and whose holder()
// reports the pid written by the current holder. Only I/O failures come back as errors.
TEST(FileLock, OneHolderAtATimeAndTheLockEndsWithItsHolder) {
    TempDir dir;
    const std::string path = dir.file("state.json.lock");
    // The optional lets the lock outlive the scope that took it and be released at a chosen point
    // with reset().
    std::optional<FileLock> first;
    {
        auto taken = FileLock::try_take(path);
        ASSERT_OK(taken);
        ASSERT_TRUE(taken->held());
        // Moving the lock out of taken, whose scope ends next, must keep the lock held by first.
        first = std::move(*taken);
    }
    // The holder writes its pid and a newline into the lock file.
    EXPECT_EQ(read_file(path), std::to_string(::getpid()) + "\n");
    // flock conflicts between two open files even within one process, so
    // this stands in for a second process.
    auto second = FileLock::try_take(path);
    ASSERT_OK(second);
    EXPECT_FALSE(second->held());
    // holder() reads that pid back as a long.
    EXPECT_EQ(second->holder(), std::optional<long>(::getpid()));

    // Destroying first releases the lock, so the next try_take gets it.
    first.reset();
    auto third = FileLock::try_take(path);
    ASSERT_OK(third);
    EXPECT_TRUE(third->held());

    // When the directory is missing, the lock file cannot be created; this is reported as an error
    // carrying the ENOENT message.
    auto nowhere = FileLock::try_take(dir.file("no/such/dir/x.lock"));
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error().message(), os_error(ENOENT).message());
}

// The second argument names the guarded file; a lock file created fresh gets that file's uid and
// gid.
TEST(FileLock, ANewLockFileTakesTheOwnerOfTheFileItGuards) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    TempDir dir;
    const std::string state = dir.file("state.json");
    write_file(state, "{}");
    ASSERT_EQ(::chown(state.c_str(), 4321, 8765), 0);
    auto lock = FileLock::try_take(state + ".lock", state);
    ASSERT_OK(lock);
    struct stat st {};
    ASSERT_EQ(::stat((state + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
}

TEST(WriteFileAtomically, ALinkAtThePathIsReplacedOrWrittenThroughAsAsked) {
    // Each case: where the link points (relative to the link's directory,
    // or absolute), what stands there; the link stays and its target holds
    // the text. A dangling link gets its target created, so that a reader
    // following the link finds the file.
    struct Case {
        // Shown in failing output through SCOPED_TRACE.
        const char* name;
        // The link holds the target's absolute path instead of "real/feeds.json".
        bool absolute;
        // When false, the link dangles and the write must create the target.
        bool target_exists;
        // The link points at a second link, "middle", which points at the target: two hops to
        // resolve.
        bool chained;
    };
    // Each case gets its own TempDir, so no link or file carries over between cases.
    for (const Case& c : {Case{"relative, existing", false, true, false}, Case{"absolute, existing", true, true, false},
                          Case{"dangling", false, false, false}, Case{"a link to a link", false, true, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The target sits in a subdirectory, so a relative link text only resolves when read
        // against the link's own directory.
        std::filesystem::create_directory(dir.path() / "real");
        const std::string real = dir.file("real/feeds.json");
        if (c.target_exists) {
            write_file(real, "old");
            // 0604 differs from the 0640 requested below, so a kept mode can be told from an
            // applied one.
            ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
        }
        const std::string link = dir.file("feeds.json");
        std::string first = c.absolute ? real : "real/feeds.json";
        if (c.chained) {
            // middle lives beside the link, so its relative text resolves against dir as well.
            std::filesystem::create_symlink("real/feeds.json", dir.file("middle"));
            first = "middle";
        }
        std::filesystem::create_symlink(first, link);

        // WriteTarget replaces the file at the end of the chain and leaves the link itself in
        // place.
        ASSERT_OK(write_file_atomically(link, "new", 0640, "feeds file", LinkAtPath::WriteTarget));
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(read_file(real), "new");
        struct stat st {};
        ASSERT_EQ(::stat(real.c_str(), &st), 0);
        // An existing target keeps its 0604, while a dangling link's newly created target gets the
        // requested 0640.
        EXPECT_EQ(st.st_mode & 07777, c.target_exists ? 0604u : 0640u);
        // The temporary file is made beside the resolved target, so its leftover would appear as
        // real + ".tmp".
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(real + ".tmp")));
    }

    // By default the link itself gives way.
    TempDir dir;
    // With the default mode, the link at the path is replaced by a regular file, and its former
    // target keeps its content.
    write_file(dir.file("elsewhere"), "untouched");
    std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("feeds.json"));
    ASSERT_OK(write_file_atomically(dir.file("feeds.json"), "new", 0640));
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("feeds.json")));
    EXPECT_EQ(read_file(dir.file("elsewhere")), "untouched");
}

TEST(WriteFileAtomically, ALinkIntoAMissingDirectoryOrALoopIsAClearError) {
    TempDir dir;
    // A relative link into the missing directory "gone": the temporary path is derived from the
    // resolved target, so the ENOENT error names gone/feeds.json.tmp, and the link is left
    // standing.
    std::filesystem::create_symlink("gone/feeds.json", dir.file("feeds.json"));
    auto missing = write_file_atomically(dir.file("feeds.json"), "x", 0640, "feeds file", LinkAtPath::WriteTarget);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().chain(), "writing temp feeds file " + dir.file("gone/feeds.json.tmp") + ": " +
                                           os_error(ENOENT).message());
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("feeds.json")));

    // a and b point at each other, so resolving a fails with ELOOP at the "following the link"
    // step before any temporary file is tried.
    std::filesystem::create_symlink("b", dir.file("a"));
    std::filesystem::create_symlink("a", dir.file("b"));
    auto loop = write_file_atomically(dir.file("a"), "x", 0640, "feeds file", LinkAtPath::WriteTarget);
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().chain(), "following the link " + dir.file("a") + ": " + os_error(ELOOP).message());
}

// trim_blanks strips only spaces and tabs at both ends; the newline, the carriage return and the
// two-byte U+00A0 no-break space are all kept.
TEST(Text, TrimsAsciiBlanksOnly) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    const Case cases[] = {
        {"", ""}, {" \t ", ""}, {"\ta b\t ", "a b"}, {"\na\r", "\na\r"}, {"\u00a0a\u00a0", "\u00a0a\u00a0"},
    };
    // The quotes in the failure message make leading and trailing blanks of the input visible.
    for (const Case& c : cases) EXPECT_EQ(trim_blanks(c.in), c.want) << "'" << c.in << "'";
}

}  // namespace
}  // namespace tarnwick
