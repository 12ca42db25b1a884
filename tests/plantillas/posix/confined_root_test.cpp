/*
 * Checks that a ConfinedRoot creates files below one folder and nowhere else, and never
 * overwrites. The bool parameter runs the cases over both ways of opening the root, so the two
 * must agree down to the error texts. A case prepares the temporary folder, links included, calls
 * Open, and then compares what WriteNewFile returns with what is on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform/confined_file.h"
#include "platform/posix/confined_file_posix.h"
#include "support/temp_dir.h"

namespace nexadel::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

using Opener = std::function<std::expected<std::unique_ptr<ConfinedRoot>, std::string>(const fs::path&)>;

class ConfinedRootTest : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<ConfinedRoot> Open() {
    auto root = GetParam() ? OpenConfinedRootByWalk(dir_.path()) : OpenConfinedRoot(dir_.path());
    EXPECT_TRUE(root.has_value()) << root.error();
    return std::move(*root);
  }
  TempDir dir_;
};

TEST_P(ConfinedRootTest, WritesNewFilesAndTheirFolders) {
  auto root = Open();
  ASSERT_TRUE(root->WriteNewFile("apps/demo/procesos/uno.sql", "SELECT 1").has_value());
  ASSERT_TRUE(root->WriteNewFile("apps/demo/README.md", "").has_value());
  ASSERT_TRUE(root->WriteNewFile("suelto.txt", "x").has_value());
  EXPECT_EQ(ReadTestFile(dir_.path() / "apps/demo/procesos/uno.sql"), "SELECT 1");
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "apps/demo/README.md"));
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the expected modes are 0755 for folders and 0644 for files.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat((dir_.path() / "apps/demo").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755 & ~mask);
  ASSERT_EQ(::stat((dir_.path() / "suelto.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);
}

TEST_P(ConfinedRootTest, NeverReplacesAnything) {
  WriteTestFile(dir_.path() / "apps/a.txt", "original");
  TempDir outside;
  // The target does not exist, so a write that followed the link would create target.txt in the
  // other folder instead of failing.
  fs::create_symlink(outside.path() / "target.txt", dir_.path() / "apps/link.txt");
  auto root = Open();
  EXPECT_EQ(root->WriteNewFile("apps/a.txt", "nuevo").error().message, "open apps/a.txt: File exists");
  EXPECT_EQ(ReadTestFile(dir_.path() / "apps/a.txt"), "original");
  EXPECT_FALSE(root->WriteNewFile("apps/link.txt", "nuevo").has_value());
  EXPECT_FALSE(fs::exists(outside.path() / "target.txt"));
}

TEST_P(ConfinedRootTest, RefusesPathsThatLeaveTheRoot) {
  TempDir outside;
  fs::create_directory_symlink(outside.path(), dir_.path() / "fuera");
  fs::create_directory(dir_.path() / "a");
  // Seen from folder a, ../.. is the parent of the root, so a relative link can lead out too.
  fs::create_directory_symlink("../..", dir_.path() / "a/arriba");
  auto root = Open();
  EXPECT_EQ(root->WriteNewFile("fuera/x.txt", "x").error().message, "open fuera: path escapes from parent");
  EXPECT_EQ(root->WriteNewFile("a/arriba/x.txt", "x").error().message, "open a/arriba: path escapes from parent");
  EXPECT_EQ(root->WriteNewFile("../x.txt", "x").error().message, "open ../x.txt: path escapes from parent");
  // One step down and two up ends above the root, although the path starts inside it.
  EXPECT_EQ(root->WriteNewFile("a/../../x.txt", "x").error().message, "open a/../../x.txt: path escapes from parent");
  EXPECT_EQ(root->WriteNewFile("/tmp/x.txt", "x").error().message, "open /tmp/x.txt: invalid argument");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "x.txt"));
}

INSTANTIATE_TEST_SUITE_P(BothWalks, ConfinedRootTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NoFollowWalk" : "Openat2"; });

}  // namespace
}  // namespace nexadel::platform
