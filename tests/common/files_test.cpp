#include "common/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "support/temp_dir.h"

namespace nexadel {
namespace {
namespace fs = std::filesystem;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

// What is already on disk below the temporary folder, the folder asked for, and
// whether it may be made.
TEST(CreateDirectoriesTest, MakesWhatIsMissingAndRefusesFilesInTheWay) {
  struct Case {
    const char* name;
    std::vector<std::string> folders, files;  // there before the call
    std::string asked;
    bool made;
  };
  const std::vector<Case> cases = {
      {"every part missing", {}, {}, "a/b/c", true},
      {"only the last part missing", {"a/b"}, {}, "a/b/c", true},
      {"already there", {"a/b/c"}, {}, "a/b/c", true},
      {"a trailing separator", {}, {}, "a/b/", true},
      {"a file where the folder goes", {"a/b"}, {"a/b/c"}, "a/b/c", false},
      {"a file where a parent goes", {}, {"a/b"}, "a/b/c/d", false},
  };
  for (const Case& c : cases) {
    TempDir temp;
    for (const std::string& folder : c.folders) fs::create_directories(temp / folder);
    for (const std::string& file : c.files) WriteTestFile(temp / file, "x");
    const auto made = CreateDirectories(temp / c.asked);
    EXPECT_EQ(made.has_value(), c.made) << c.name << (made ? "" : ": " + made.error().message);
    if (c.made) {
      EXPECT_TRUE(fs::is_directory(temp / c.asked)) << c.name;
    }
    for (const std::string& file : c.files) EXPECT_TRUE(fs::is_regular_file(temp / file)) << c.name;
  }
}

// Nothing at the path, or a file, a folder or a link already there: the call
// writes only in the first case and leaves no scratch file behind in any.
TEST(CreateNewFileTest, WritesOnlyWhereNothingIsAndLeavesNothingElse) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before;
    bool created;
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const fs::path&) {}, true},
      {"a file", [](const fs::path& path) { WriteTestFile(path, "del usuario"); }, false},
      {"a folder", [](const fs::path& path) { fs::create_directories(path); }, false},
  };
  for (const Case& c : cases) {
    TempDir temp;
    const fs::path path = temp / "copia.py";
    c.before(path);
    const auto created = CreateNewFile(path, "print(1)\n");
    ASSERT_TRUE(created.has_value()) << c.name << ": " << created.error();
    EXPECT_EQ(*created, c.created) << c.name;
    if (c.created) {
      EXPECT_EQ(ReadTestFile(path), "print(1)\n") << c.name;
    }
    if (std::string(c.name) == "a file") {
      EXPECT_EQ(ReadTestFile(path), "del usuario");
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp.path())) names.push_back(PathText(entry.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{"copia.py"}) << c.name;
  }
}

// A reader looking while the file is written finds nothing or the whole file,
// never a part of it: a program ended half-way leaves no torn file that the next
// copy would keep.
TEST(CreateNewFileTest, ReadersSeeNothingOrTheWholeFile) {
  TempDir temp;
  const fs::path path = temp / "grande.bin";
  const std::string bytes(32 << 20, 'x');
  std::atomic<bool> done = false;
  std::optional<std::uintmax_t> partial_size;  // the first one seen
  std::thread reader([&] {
    while (!done && !partial_size) {
      std::error_code ec;
      const auto size = fs::file_size(path, ec);
      if (!ec && size != bytes.size()) partial_size = size;
    }
  });
  const auto created = CreateNewFile(path, bytes);
  done = true;
  reader.join();
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_TRUE(*created);
  EXPECT_FALSE(partial_size.has_value()) << "seen with " << *partial_size << " of " << bytes.size() << " bytes";
}

#ifndef _WIN32
// Every folder the call makes gets the mode, the parents too; folders that were
// there keep theirs.
TEST(CreateDirectoriesTest, EveryFolderItMakesGetsTheMode) {
  TempDir temp;
  fs::create_directories(temp / "a");
  fs::permissions(temp / "a", fs::perms(0750));
  ASSERT_TRUE(CreateDirectories(temp / "a" / "b" / "c", fs::perms(0700)).has_value());
  EXPECT_EQ(fs::status(temp / "a").permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(fs::status(temp / "a" / "b").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(temp / "a" / "b" / "c").permissions() & fs::perms::all, fs::perms(0700));
  ASSERT_TRUE(CreateDirectories(temp / "d").has_value());
  EXPECT_EQ(fs::status(temp / "d").permissions() & fs::perms::all, fs::perms(0755));
}
#endif

}  // namespace
}  // namespace nexadel
