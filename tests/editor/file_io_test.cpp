#include "editor/file_io.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tarnwick::editor {
namespace {

using tarnwick::testing::TempDir;
using tarnwick::testing::write_file;

TEST(FileVersion, IsTheSha256OfTheBytesAsReadFromDisk) {
    EXPECT_EQ(file_version(std::nullopt), "absent");
    EXPECT_EQ(file_version(std::string("abc")),
              "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(file_version(std::string("")), file_version(std::nullopt));

    TempDir dir;
    auto none = read_snapshot(dir.file("feeds.json"));
    ASSERT_OK(none);
    EXPECT_EQ(none->version, "absent");
    write_file(dir.file("feeds.json"), "abc");
    auto snap = read_snapshot(dir.file("feeds.json"));
    ASSERT_OK(snap);
    EXPECT_EQ(snap->version, file_version(std::string("abc")));
}

}  // namespace
}  // namespace tarnwick::editor
