// The stdio wiring copies the embedded library into a new data folder beside the
// start of the transport; the code index run must see the whole copy.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/wire.h"
#include "common/file_tree.h"
#include "support/release_server.h"
#include "support/temp_dir.h"

namespace nexadel::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeProgramScript;
using testing::ReadTestFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteTestFile;

// Wires the program for stdio on a new data folder, with a shell script as the index program, and
// checks that the script finds as many files in the copied library as the embedded tree holds.
// EmbeddedFileCount works out that number by descending into each folder and counting files only,
// as find -type f does.
std::size_t EmbeddedFileCount(const std::string& folder = "library") {
  std::size_t count = 0;
  const std::vector<TreeEntry> entries = EmbeddedTree().ListDir(folder).value();
  for (const TreeEntry& entry : entries) count += entry.is_dir ? EmbeddedFileCount(folder + "/" + entry.name) : 1;
  return count;
}

TEST(CodeIndexAfterLibraryCopyTest, StdioIndexRunStartsAndSeesTheWholeCopiedLibrary) {
  TempDir temp;
  const fs::path previous_cwd = fs::current_path();
  fs::create_directories(temp / "cwd");
  fs::current_path(temp / "cwd");
  // The stand-in index program counts the library's files when it runs.
  const fs::path program = temp / "codebase-memory-mcp";
  // The number is written to count.tmp and then renamed, so once count exists it is complete.
  WriteTestFile(program,
                FakeProgramScript(0, "0.12.1",
                                  "find '" + (temp / "data" / "library").string() + "' -type f | wc -l > '" +
                                      (temp / "count.tmp").string() + "' && mv '" + (temp / "count.tmp").string() +
                                      "' '" + (temp / "count").string() + "'"));
  fs::permissions(program, fs::perms(0755));
  {
    ScopedEnv data("NEXADEL_DATA_DIR", (temp / "data").c_str());
    ScopedEnv library("NEXADEL_LIBRARY", nullptr);
    ScopedEnv port("NEXADEL_PORT", nullptr);
    ScopedEnv cbm("NEXADEL_CBM_BINARY", program.c_str());
    auto stack = Wire(false, {}, CodeIndexStart::kAtOnce, LibraryCopyAt::kWithCatalogLoad);
    ASSERT_TRUE(stack.has_value()) << stack.error();
    // Waits up to 20 seconds (2000 times 10 ms) inside this block, because the stack and the
    // environment settings must outlive the script's run.
    for (int i = 0; i < 2000 && !fs::exists(temp / "count"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  fs::current_path(previous_cwd);
  // wc ends its number with a newline, hence the one added here.
  EXPECT_EQ(ReadTestFile(temp / "count"), std::to_string(EmbeddedFileCount()) + "\n");
}

}  // namespace
}  // namespace nexadel::app
