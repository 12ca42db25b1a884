/*
 * Checks how the code index program is found, downloaded, verified and installed, using a release
 * server on the local machine. Publish puts an archive and its checksum line on that server,
 * EnsureBinary or EnsureBinaryFrom then installs from it to target_, and the tests look at the
 * log, the requests made and the file left behind. The last test joins both halves: a Client gets
 * EnsureBinary as its download function and indexes a library with the program it fetched.
 */
#include "cbm/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "build_settings.h"
#include "catalog/captured_log.h"
#include "cbm/client.h"
#include "support/python.h"
#include "support/release_server.h"
#include "support/temp_dir.h"

namespace nexadel::cbm {
namespace {

namespace fs = std::filesystem;
using nexadel::testing::CapturedLog;
using nexadel::testing::FakeProgramScript;
using nexadel::testing::ReadTestFile;
using nexadel::testing::ReleaseServer;
using nexadel::testing::ScopedEnv;
using nexadel::testing::TempDir;
using nexadel::testing::WriteTestFile;

const fs::path kFakeCbm = fs::path(NEXADEL_SOURCE_DIR) / "tests/cbm/fixtures/fake_cbm.py";

// An unknown platform gives an empty list, not an error; EnsureBinaryFrom turns that into a
// message. The last check ties the public list to the platform this build is for.
TEST(CbmReleaseAssetsTest, OneAssetPerServedPlatform) {
  EXPECT_EQ(detail::AssetNamesFor("windows", "amd64"),
            std::vector<std::string>{"codebase-memory-mcp-windows-amd64.zip"});
  EXPECT_EQ(detail::AssetNamesFor("linux", "amd64"),
            std::vector<std::string>{"codebase-memory-mcp-linux-amd64.tar.gz"});
  EXPECT_TRUE(detail::AssetNamesFor("plan9", "mips").empty());
  EXPECT_EQ(ReleaseAssetNames(), detail::AssetNamesFor(settings::kTargetOS, settings::kTargetArch));
}

// The code index program's release on a local server, found through
// NEXADEL_CBM_RELEASE_URL.
class CbmProvisioningTest : public ::testing::Test {
 protected:
  // Only the scratch folder is made here. The "data" folder of target_ does not exist yet, so a
  // successful install has to create it.
  CbmProvisioningTest() {
    options_.scratch_directory = dir_ / "tmp";
    fs::create_directories(dir_ / "tmp");
  }

  // The archive format follows from the asset's ending. checksums_ grows with each call and is
  // published whole, so assets published earlier keep their lines.
  void Publish(const std::string& asset, const std::string& program_script) {
    const std::string format = asset.ends_with(".zip") ? "zip" : "tar.gz";
    const std::string digest = server_.PublishArchive(
        asset,
        Json{{"format", format},
             {"entries", Json::array({{{"name", "codebase-memory-mcp"}, {"data", program_script}, {"mode", 0755}}})}});
    checksums_ += digest + "  " + asset + "\n";
    server_.PublishText("checksums.txt", checksums_);
  }

  // The order matters: the server works in dir_, and the variable takes its address from the
  // server. Destruction runs the other way round, so the variable is restored before the server
  // stops.
  TempDir dir_;
  ReleaseServer server_{dir_.path()};
  ScopedEnv location_{"NEXADEL_CBM_RELEASE_URL", server_.release_url().c_str()};
  release::Options options_;
  fs::path target_ = dir_ / "data" / "codebase-memory-mcp";
  std::string checksums_;
};

TEST_F(CbmProvisioningTest, APresentProgramNeedsNoRequestAndNoLogLine) {
  // This text could not run as a program. That EnsureBinary still succeeds shows that a file at
  // the target is enough: it is neither started nor compared with a checksum.
  WriteTestFile(target_, "programa");
  CapturedLog log;
  ASSERT_TRUE(EnsureBinary(target_, options_));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CbmProvisioningTest, AMissingChecksumLineIsLoggedAndReturned) {
  // The list is well formed but names another asset, so the failure comes from the missing name
  // and not from a missing file. The single request below shows that the archive is not fetched
  // without a checksum.
  server_.PublishText("checksums.txt", std::string(64, 'a') + "  codebase-memory-mcp-darwin-arm64.tar.gz\n");
  CapturedLog log;
  auto ensured = detail::EnsureBinaryFrom({"codebase-memory-mcp-windows-amd64.zip"}, target_, options_);
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().message, "checksum no encontrado para codebase-memory-mcp-windows-amd64.zip");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "descargando codebase memory codebase-memory-mcp-windows-amd64.zip",
                             "codebase memory codebase-memory-mcp-windows-amd64.zip: checksum no encontrado para "
                             "codebase-memory-mcp-windows-amd64.zip",
                         }));
  EXPECT_EQ(server_.Requests(), std::vector<std::string>{"/rel/checksums.txt"});
}

TEST_F(CbmProvisioningTest, CandidatesAreTriedInOrderUntilOneInstalls) {
  Publish("segundo.tar.gz", FakeProgramScript(0, "codebase-memory-mcp 0.12.1"));
  CapturedLog log;
  // "primero.zip" has no checksum line, so its failure is logged and the next name is tried. The
  // error is not returned, because a later candidate installs.
  auto ensured = detail::EnsureBinaryFrom({"primero.zip", "segundo.tar.gz"}, target_, options_);
  ASSERT_TRUE(ensured) << ensured.error().message;
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "descargando codebase memory primero.zip",
                             "codebase memory primero.zip: checksum no encontrado para primero.zip",
                             "descargando codebase memory segundo.tar.gz",
                         }));
  EXPECT_TRUE(fs::exists(target_));
}

TEST_F(CbmProvisioningTest, AProgramFailingItsStartCheckIsRemoved) {
  Publish(ReleaseAssetNames().at(0), FakeProgramScript(1, "error: libreria ausente"));
  auto ensured = EnsureBinary(target_, options_);
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().message, "codebase memory no arranca: error: libreria ausente");
  // Since a present file is accepted without a check, a broken program left here would be taken as
  // installed on the next call.
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(CbmProvisioningTest, APlatformWithoutAnAssetFails) {
  auto ensured = detail::EnsureBinaryFrom({}, target_, options_);
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().message, "no hay binario de codebase memory para " + std::string(settings::kTargetOS) +
                                         "/" + std::string(settings::kTargetArch));
}

// The index run of the background instance fetches the program when none was
// found, then indexes the library with it.
TEST_F(CbmProvisioningTest, TheIndexRunFetchesTheProgramWhenAllowed) {
  const fs::path calls = dir_ / "calls.jsonl";
  ScopedEnv record("FAKE_CBM_RECORD", calls.c_str());
  // The third argument hands the script's own arguments on to the fake program, so the installed
  // file can also answer the index call and record it.
  Publish(ReleaseAssetNames().at(0),
          FakeProgramScript(0, "codebase-memory-mcp 0.12.1",
                            "exec '" + testing::RealPython().string() + "' -S '" + kFakeCbm.string() + "' \"$@\""));
  fs::create_directories(dir_ / "library");
  // Refers to options_ through the fixture, so the clients that hold it must not outlive the test.
  EnsureBinaryFn fetch = [this](const fs::path& target) { return EnsureBinary(target, options_); };

  // Has the same download function as the client below. The false passed to StartIndex is what
  // keeps it from being used, and the server sees no request.
  Client without_download({}, target_, dir_ / "cache", "nexadel", "fast", {}, fetch);
  without_download.StartIndex(dir_ / "library", false);
  without_download.WaitForIndex();
  EXPECT_EQ(without_download.Status().status, IndexStatus::kMissing);
  EXPECT_TRUE(server_.Requests().empty());

  Client client({}, target_, dir_ / "cache", "nexadel", "fast", {}, fetch);
  client.StartIndex(dir_ / "library", true);
  client.WaitForIndex();
  const auto status = client.Status();
  EXPECT_EQ(status.status, IndexStatus::kReady) << status.detail;
  EXPECT_TRUE(fs::exists(target_));
  const std::string recorded = ReadTestFile(calls);
  EXPECT_NE(recorded.find("index_repository"), std::string::npos);
}

}  // namespace
}  // namespace nexadel::cbm
