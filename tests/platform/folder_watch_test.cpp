#include "platform/folder_watch.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nexadel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteTestFile;

// Windows says only that something changed; Linux names the entries.
bool Names(const FolderChanges& changes, const std::string& name) {
  return changes.everything || std::find(changes.names.begin(), changes.names.end(), name) != changes.names.end();
}

bool Quiet(const FolderChanges& changes) { return !changes.everything && !changes.lost && changes.names.empty(); }

TEST(FolderWatchTest, TellsEachKindOfChangeOnceAndNothingWhileTheFolderIsQuiet) {
  TempDir folder;
  WriteTestFile(folder / "antes.json", "{}");
  auto watch = FolderWatch::Open(folder.path());
  ASSERT_NE(watch, nullptr);
  EXPECT_TRUE(Quiet(watch->Take()));

  WriteTestFile(folder / "nuevo.json", "{}");
  EXPECT_TRUE(Names(watch->Take(), "nuevo.json"));
  EXPECT_TRUE(Quiet(watch->Take()));

  WriteTestFile(folder / "antes.json", "{\"x\": 1}");
  EXPECT_TRUE(Names(watch->Take(), "antes.json"));

  fs::rename(folder / "nuevo.json", folder / "movido.json");
  const FolderChanges moved = watch->Take();
  EXPECT_TRUE(Names(moved, "nuevo.json") && Names(moved, "movido.json"));

  fs::remove(folder / "movido.json");
  EXPECT_TRUE(Names(watch->Take(), "movido.json"));
  EXPECT_TRUE(Quiet(watch->Take()));
}

TEST(FolderWatchTest, AFolderThatDoesNotExistGivesNoWatch) {
  TempDir folder;
  EXPECT_EQ(FolderWatch::Open(folder / "no_existe"), nullptr);
}

#ifndef _WIN32
TEST(FolderWatchTest, AWatchWhoseFolderWasRemovedSaysItIsLost) {
  TempDir parent;
  fs::create_directories(parent / "carpeta");
  auto watch = FolderWatch::Open(parent / "carpeta");
  ASSERT_NE(watch, nullptr);
  fs::remove_all(parent / "carpeta");
  const FolderChanges changes = watch->Take();
  EXPECT_TRUE(changes.lost);
  EXPECT_TRUE(changes.everything);
}
#endif

}  // namespace
}  // namespace nexadel::platform
