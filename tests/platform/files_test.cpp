/*
 * Checks OpenFile with the mode strings of fopen: names beyond ASCII, exclusive creation and
 * appending. Each case works in its own temporary folder and reads the result back through the
 * test helpers, so a wrong name or a lost byte shows on disk.
 */
#include "platform/file_io.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nexadel::platform {
namespace {

namespace fs = std::filesystem;
using nexadel::testing::ReadTestFile;
using nexadel::testing::TempDir;
using nexadel::testing::WriteTestFile;

// A user name with accents in the data folder's path is common.
const fs::path kAccented = fs::path(u8"Jos\u00e9 Mu\u00f1oz") / u8"a\u00f1o \u4e2d.txt";

TEST(OpenFileTest, NamesOutsideAsciiOpenTheFileOfThatName) {
  TempDir temp;
  // Opening for writing creates the file but not its folders, so these must exist first.
  fs::create_directories((temp.path() / kAccented).parent_path());
  std::FILE* file = OpenFile(temp.path() / kAccented, "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("hola", file);
  std::fclose(file);
  EXPECT_EQ(ReadTestFile(temp.path() / kAccented), "hola");

  file = OpenFile(temp.path() / kAccented, "rb");
  ASSERT_NE(file, nullptr);
  char buffer[8] = {};
  // The buffer is larger than the file, so a count of 4 also shows that nothing follows "hola".
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, file), 4u);
  std::fclose(file);
}

TEST(OpenFileTest, ExclusiveCreationRefusesAnythingAlreadyThere) {
  TempDir temp;
  WriteTestFile(temp / "existing", "old");
  fs::create_directory(temp / "folder");
  for (const char* name : {"existing", "folder"}) {
    SCOPED_TRACE(name);
    // Cleared so that an EEXIST left by the previous round cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(OpenFile(temp / name, "wbx"), nullptr);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(ReadTestFile(temp / "existing"), "old");

  std::FILE* created = OpenFile(temp / "new", "wbx");
  ASSERT_NE(created, nullptr);
  std::fclose(created);
  EXPECT_TRUE(fs::is_regular_file(temp / "new"));
}

TEST(OpenFileTest, AppendKeepsWhatWasThere) {
  TempDir temp;
  WriteTestFile(temp / "log", "uno\n");
  std::FILE* file = OpenFile(temp / "log", "ab");
  ASSERT_NE(file, nullptr);
  std::fputs("dos\n", file);
  std::fclose(file);
  EXPECT_EQ(ReadTestFile(temp / "log"), "uno\ndos\n");
}

}  // namespace
}  // namespace nexadel::platform
