#include "editor/file_io.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tarnwick::editor {
namespace {

using tarnwick::testing::read_file;
using tarnwick::testing::TempDir;
using tarnwick::testing::write_file;

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(FileVersion, IsTheSha256OfTheBytes) {
    EXPECT_EQ(file_version(std::nullopt), "absent");
    EXPECT_EQ(file_version(std::string("abc")),
              "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(file_version(std::string("")), file_version(std::nullopt));
}

TEST(ReplaceFile, KeepsModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    std::string path = dir.file("feeds.json");
    write_file(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    // A temporary file left by a crashed save is replaced, not written through.
    write_file(dir.file(".feeds.json.editor-tmp"), "stale");

    ASSERT_OK(replace_file(path, "new text"));
    EXPECT_EQ(read_file(path), "new text");
    EXPECT_EQ(mode_of(path), 0604u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    auto snap = read_snapshot(path);
    ASSERT_OK(snap);
    EXPECT_EQ(snap->version, file_version(std::string("new text")));
}

TEST(ReplaceFile, NewFileGetsGroupReadableMode) {
    TempDir dir;
    std::string path = dir.file("feeds.json");
    ASSERT_OK(replace_file(path, "{}"));
    EXPECT_EQ(mode_of(path), 0640u);
}

TEST(ReplaceFile, WritesThroughASymbolicLinkAndKeepsIt) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "real");
    std::string real = (dir.path() / "real" / "feeds.json").string();
    write_file(real, "old");
    std::string link = dir.file("feeds.json");
    std::filesystem::create_symlink(real, link);

    ASSERT_OK(replace_file(link, "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(real), "new");
}

TEST(ReplaceFile, NeverFollowsALinkPlantedAsTheTemporaryFile) {
    TempDir dir;
    std::string path = dir.file("feeds.json");
    std::string victim = dir.file("victim");
    write_file(victim, "untouched");
    std::filesystem::create_symlink(victim, dir.file(".feeds.json.editor-tmp"));
    ASSERT_OK(replace_file(path, "new"));
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_EQ(read_file(path), "new");
}

TEST(ReplaceFile, FailsWithThePathWhenTheDirectoryIsMissing) {
    TempDir dir;
    std::string path = dir.file("missing/feeds.json");
    auto r = replace_file(path, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "writing " + dir.file("missing/.feeds.json.editor-tmp"));
    EXPECT_NE(r.error().cause(), nullptr);
}

}  // namespace
}  // namespace tarnwick::editor
