#include "app/wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cbm/release.h"
#include "platform/process.h"
#include "support/release_server.h"
#include "support/temp_dir.h"

namespace nexadel::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeProgramScript;
using testing::ReadTestFile;
using testing::ReleaseServer;
using testing::ScopedEnv;
using testing::TempDir;

// The background instance's wiring may fetch the code index program; the
// stdio wiring never does.
class WireProvisioningTest : public ::testing::Test {
 protected:
  WireProvisioningTest() {
    const std::string asset = cbm::releaseAssetNames().at(0);
    const std::string body = "echo \"$@\" >> '" + (temp_ / "calls").string() + "'";
    const std::string digest =
        server_.PublishArchive(asset, Json{{"format", asset.ends_with(".zip") ? "zip" : "tar.gz"},
                                           {"entries", Json::array({{{"name", "codebase-memory-mcp"},
                                                                     {"data", FakeProgramScript(0, "0.12.1", body)},
                                                                     {"mode", 0755}}})}});
    server_.PublishText("checksums.txt", digest + "  " + asset + "\n");
  }

  TempDir temp_;
  ReleaseServer server_{temp_.path()};
  ScopedEnv data_{"NEXADEL_DATA_DIR", (temp_.path() / "data").c_str()};
  ScopedEnv library_{"NEXADEL_LIBRARY", (temp_.path() / "library").c_str()};
  ScopedEnv port_{"NEXADEL_PORT", nullptr};
  ScopedEnv cbm_{"NEXADEL_CBM_BINARY", nullptr};
  ScopedEnv location_{"NEXADEL_CBM_RELEASE_URL", server_.release_url().c_str()};
};

TEST_F(WireProvisioningTest, ServeFetchesAMissingCodeIndexProgramAndIndexesWithIt) {
  if (platform::FindProgram("codebase-memory-mcp")) GTEST_SKIP() << "a code index program is on PATH here";
  auto stack = wire(true);
  ASSERT_TRUE(stack) << stack.error();
  for (int i = 0; i < 2000 && !fs::exists(temp_ / "calls"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stack->reset();
  EXPECT_EQ(server_.Requests().size(), 2u);
  EXPECT_TRUE(fs::exists(temp_ / "data" / "codebase-memory-mcp"));
  EXPECT_EQ(ReadTestFile(temp_ / "calls"), "cli --json index_repository\n");
}

TEST_F(WireProvisioningTest, StdioNeverFetches) {
  if (platform::FindProgram("codebase-memory-mcp")) GTEST_SKIP() << "a code index program is on PATH here";
  {
    auto stack = wire(false);
    ASSERT_TRUE(stack) << stack.error();
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(fs::exists(temp_ / "data" / "codebase-memory-mcp"));
}

}  // namespace
}  // namespace nexadel::app
