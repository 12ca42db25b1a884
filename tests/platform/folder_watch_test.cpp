#include "platform/folder_watch.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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

// What the watch tells after one change. inotify has queued its events by the time
// the call that changed the folder returns. Windows signals a change a moment later
// (Wine through its server), and one change can signal more than once: there the
// test waits for the first signal and takes what follows it within a short while.
FolderChanges ChangesAfter(FolderWatch& watch) {
#ifdef _WIN32
  using namespace std::chrono_literals;
  FolderChanges changes = watch.Take();
  for (int waited = 0; Quiet(changes) && waited < 500; ++waited) {
    std::this_thread::sleep_for(10ms);
    changes = watch.Take();
  }
  std::this_thread::sleep_for(200ms);
  if (!Quiet(watch.Take())) changes.everything = true;
  return changes;
#else
  return watch.Take();
#endif
}

TEST(FolderWatchTest, TellsEachKindOfChangeOnceAndNothingWhileTheFolderIsQuiet) {
  TempDir folder;
  WriteTestFile(folder / "antes.json", "{}");
  auto watch = FolderWatch::Open(folder.path());
  ASSERT_NE(watch, nullptr);
  EXPECT_TRUE(Quiet(watch->Take()));

  WriteTestFile(folder / "nuevo.json", "{}");
  EXPECT_TRUE(Names(ChangesAfter(*watch), "nuevo.json"));
  EXPECT_TRUE(Quiet(watch->Take()));

  WriteTestFile(folder / "antes.json", "{\"x\": 1}");
  EXPECT_TRUE(Names(ChangesAfter(*watch), "antes.json"));

  fs::rename(folder / "nuevo.json", folder / "movido.json");
  const FolderChanges moved = ChangesAfter(*watch);
  EXPECT_TRUE(Names(moved, "nuevo.json") && Names(moved, "movido.json"));

  fs::remove(folder / "movido.json");
  EXPECT_TRUE(Names(ChangesAfter(*watch), "movido.json"));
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
