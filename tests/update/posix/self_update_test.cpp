// The installed background instance updates itself: the new program is swapped
// in, the instance stops in order and the new one answers on the same port.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "platform/background_service.h"
#include "platform/process.h"
#include "platform/process_alive.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/update_server.h"
#include "update/update.h"

namespace nexadel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawExchange;
using testing::ReadTestFile;
using testing::SimpleRequest;
using testing::TempDir;
using testing::UpdateServer;

// Polls in real time, because the instances are separate processes. The predicate is tested before
// the deadline, so a condition that comes true during the last pause still counts.
template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The version that the instance on the port reports, "" while none answers.
std::string HealthVersion(int port) {
  // Any other status, a body that is not JSON and a version that is not text all give "", so a
  // caller can keep polling while one instance hands the port over to the next.
  const auto health = RawExchange(port, SimpleRequest("GET", "/health", port));
  if (health.status != 200) return "";
  auto document = ParseJson(health.body);
  return document && (*document)["version"].is_string() ? (*document)["version"].get<std::string>() : "";
}

TEST(SelfUpdateTest, TheInstalledInstanceSwapsStopsAndComesBackOnTheNewVersion) {
  // A sanitizer build of the program passes the download bound: its update is
  // refused, as any release that large would be.
  if (fs::file_size(NEXADEL_PROGRAM) > update::Options{}.max_binary_bytes) {
    GTEST_SKIP() << "el programa pasa del límite de descarga";
  }
  TempDir dir;
  const fs::path data = dir / "datos";
  fs::create_directories(data);
  const fs::path installed = data / "nexadel";
  fs::copy_file(NEXADEL_PROGRAM, installed);
  UpdateServer server(dir.path());
  // The published file is the very program already installed. No second build is needed: the
  // instances differ only in the version recorded beside them, which is why the checks below look
  // at versions and pids and not at the program's content.
  server.PublishFile("nexadel-2026.12.16", NEXADEL_PROGRAM);
  server.PublishText("version.json", Dump(Json{{"version", "2026.12.16"},
                                               {"platforms",
                                                {{update::Options::PlatformKey(),
                                                  {{"version", "2026.12.16"}, {"file", "nexadel-2026.12.16"}}}}}}));
  // Both instances get this port, so an answer from the new one also shows that the old one has
  // let it go.
  const int port = testing::FreeLoopbackPort();

  platform::BackgroundOptions options;
  options.program = installed;
  options.args = {"serve"};
  options.working_directory = data;
  // The two other release addresses point to names that are not published on the local server, so
  // neither instance fetches those programs from outside.
  options.environment = {{"NEXADEL_DATA_DIR", data.string()},
                         {"NEXADEL_PORT", std::to_string(port)},
                         {"NEXADEL_UPDATE_BASE_URL", server.base_url()},
                         {"NEXADEL_CBM_BINARY", ""},
                         {"NEXADEL_CBM_RELEASE_URL", server.base_url() + "sin-cbm"},
                         {"NEXADEL_FRP_RELEASE_URL", server.base_url() + "sin-frp"}};
  options.output_file = dir / "primera.log";
  auto first = platform::StartBackground(options);
  ASSERT_TRUE(first) << first.error();

  // The first instance ends by itself once the new one is started.
  if (!Eventually([&] { return !(*first)->Running(); })) {
    (*first)->Kill();
    FAIL() << "la primera instancia no terminó\n" << ReadTestFile(data / "nexadel.log");
  }
  // Exit code 0 tells an orderly stop from a crash or a kill.
  EXPECT_EQ((*first)->Wait(), 0) << ReadTestFile(dir / "primera.log");
  ASSERT_TRUE(Eventually([&] { return HealthVersion(port) == "2026.12.16"; })) << ReadTestFile(data / "nexadel.log");
  // The new instance was started by the first one and is no child of this test, so its pid comes
  // from the pid file and its life is polled instead of waited for.
  const int second = testing::ReadPidFile(data / "nexadel.pid");
  EXPECT_NE(second, (*first)->Pid());
  EXPECT_TRUE(platform::ProcessRunning(second));

  EXPECT_EQ(ReadTestFile(data / "release-version"), "2026.12.16\n");
  EXPECT_EQ(ReadTestFile(data / "nexadel.previous"), ReadTestFile(NEXADEL_PROGRAM));
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  const std::string log = ReadTestFile(data / "nexadel.log");
  EXPECT_NE(log.find("nexadel actualizado a 2026.12.16, reiniciando\n"), std::string::npos) << log;
  // The blank before the newline is deliberate: the first instance started without a
  // release-version file and so logs an empty version. The same line with a version must follow
  // from the second.
  EXPECT_NE(log.find("escuchando http://127.0.0.1:" + std::to_string(port) + "/mcp version \n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("escuchando http://127.0.0.1:" + std::to_string(port) + "/mcp version 2026.12.16\n"),
            std::string::npos)
      << log;

  ::kill(second, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessRunning(second); }));
  EXPECT_FALSE(fs::exists(data / "nexadel.pid"));
}

}  // namespace
}  // namespace nexadel
