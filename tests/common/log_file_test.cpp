// The log's file copy: appended beside standard error, moved aside at its cap.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "catalog/captured_log.h"
#include "common/log.h"
#include "support/temp_dir.h"

namespace nexadel {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

// The file holds a line beforehand to show that it is appended to, not emptied. Only the lines
// logged while the scoped object lives reach it, while the captured log gets all four.
TEST(LogFileTest, AppendsEveryLineWhileItIsOn) {
  TempDir dir;
  const fs::path path = dir / "nexadel.log";
  WriteTestFile(path, "de antes\n");
  CapturedLog captured;
  LogLine("fuera");
  {
    ScopedLogFile file(path);
    ASSERT_TRUE(file.started());
    LogLine("uno");
    LogLine("dos");
  }
  LogLine("fuera otra vez");
  EXPECT_EQ(ReadTestFile(path), "de antes\nuno\ndos\n");
  EXPECT_EQ(captured.Lines(), (std::vector<std::string>{"fuera", "uno", "dos", "fuera otra vez"}));
}

// Sizes include the line end: 9 + 10 = 19 fits in 20, but 19 + 3 = 22 does not, so the file is
// moved aside before "xy" is written. The move replaces the older ".1" file, so only one previous
// file is kept.
TEST(LogFileTest, MovesAFullFileAsideAndStartsANewOne) {
  TempDir dir;
  const fs::path path = dir / "nexadel.log";
  WriteTestFile(dir / "nexadel.log.1", "muy viejo\n");
  WriteTestFile(path, "12345678\n");  // 9 bytes of a 20-byte cap
  CapturedLog captured;
  ScopedLogFile file(path, 20);
  ASSERT_TRUE(file.started());
  LogLine("abcdefghi");  // 10 bytes: 19, still under the cap
  LogLine("xy");         // 3 more would pass it
  LogLine("z");
  EXPECT_EQ(ReadTestFile(dir / "nexadel.log.1"), "12345678\nabcdefghi\n");
  EXPECT_EQ(ReadTestFile(path), "xy\nz\n");
}

// Each line is 11 bytes against a cap of 4. It is written whole, not cut or dropped, and the next
// line moves it aside.
TEST(LogFileTest, ALineLongerThanTheCapStillGoesToAFileOfItsOwn) {
  TempDir dir;
  const fs::path path = dir / "nexadel.log";
  CapturedLog captured;
  ScopedLogFile file(path, 4);
  ASSERT_TRUE(file.started());
  LogLine("larguisima");
  LogLine("otra larga");
  EXPECT_EQ(ReadTestFile(dir / "nexadel.log.1"), "larguisima\n");
  EXPECT_EQ(ReadTestFile(path), "otra larga\n");
}

TEST(LogFileTest, AFileThatCannotBeOpenedLeavesTheLogAlone) {
  TempDir dir;
  CapturedLog captured;
  // The parent folder does not exist and is not created, so opening fails; logging has to go on
  // without the file.
  ScopedLogFile file(dir / "no-existe" / "nexadel.log");
  EXPECT_FALSE(file.started());
  LogLine("sigue");
  EXPECT_EQ(captured.Lines(), std::vector<std::string>{"sigue"});
}

}  // namespace
}  // namespace nexadel
