// Self-update against a local fake update server: the version order, the index
// and download failures that leave the program alone, and the swap.
#include "update/update.h"

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/captured_log.h"
#include "common/json.h"
#include "crypto/crypto.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

namespace nexadel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::ReadTestFile;
using testing::TempDir;
using testing::UpdateServer;
using testing::WriteTestFile;

// Versions are compared as text, not as numbers: in "1.2.10" and "1.2.9" the first difference is
// '1' against '9', so 1.2.10 is the older one. Dates with padded months and days sort correctly
// this way. Blanks around a version do not count, an empty candidate is never newer, and any other
// candidate beats an empty installed version.
TEST(NewerTest, ComparesTrimmedVersionsInByteOrder) {
  struct Case {
    std::string candidate, installed;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"1.2.10", "1.2.9", false},
      {"1.2.9", "1.2.10", true},
      {"0.10.0", "0.9.0", false},
      {"2025.01.02", "2025.01.01", true},
      {"2025.01.01", "2025.01.02", false},
      {"1.0.0", "1.0.0", false},
      {" 1.0.0 ", "1.0.0", false},
      {"1.0.0", "1.0.0 \n", false},
      {"", "", false},
      {"   ", "", false},
      {"", "1.0.0", false},
      {"0.0.1", "", true},
      {"1.0.0", "  ", true},
      {"1.0.0a", "1.0.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Newer(c.candidate, c.installed), c.newer) << "'" << c.candidate << "' vs '" << c.installed << "'";
  }
}

// Both scripts are 21 bytes long, so a size alone cannot tell them apart; the tests compare the
// content.
const std::string kOldProgram = "#!/bin/sh\necho viejo\n";
const std::string kNewProgram = "#!/bin/sh\necho nuevo\n";

class ApplyTest : public ::testing::Test {
 protected:
  // The members are complete at this point: the server is already running, so its address can be
  // taken, and the program lies inside the data folder, which Apply requires.
  ApplyTest() {
    fs::create_directories(data_);
    WriteTestFile(executable_, kOldProgram);
    options_.base_url = server_.base_url();
    options_.executable = executable_;
  }

  // The second platform carries version "9" and a file that is not published. Picking the wrong
  // entry would thus show up as a newer release or a failed download. An empty sha256 leaves the
  // member out altogether.
  static std::string Index(const std::string& version, const std::string& file, const std::string& sha256 = "") {
    Json entry = {{"version", version}, {"file", file}};
    if (!sha256.empty()) entry["sha256"] = sha256;
    return Dump(
        Json{{"version", version},
             {"platforms", {{Options::PlatformKey(), entry}, {"otra-plataforma", {{"version", "9"}, {"file", "x"}}}}}});
  }

  // Leftovers of a download, recognized by the prefix of their names.
  std::vector<fs::path> ScratchFiles() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(data_)) {
      if (entry.path().filename().string().starts_with("nexadel-update-")) found.push_back(entry.path());
    }
    return found;
  }

  TempDir dir_;
  fs::path data_ = dir_ / "datos";
  fs::path executable_ = data_ / "nexadel";
  UpdateServer server_{dir_.path()};
  Options options_;
};

// What a check did, for one arrangement of the server.
struct ApplyCase {
  std::string name;
  std::optional<std::string> installed;  // "release-version" content; nothing: no file
  std::optional<std::string> index;      // "version.json" content; nothing: not published (404)
  int binary_status = 0;                 // 0: the file is served
  std::optional<std::uint64_t> announced;
  std::string sha256;  // "right", "wrong" or "" (not offered)
  // Large enough for the test program unless a case lowers it.
  std::uint64_t max_binary_bytes = 200'000'000;
  // Compared as the start of the message, so "version.json: " accepts whatever the parser says
  // after it.
  std::string error;                      // empty: success
  std::optional<std::string> updated_to;  // the version installed, if any
};

TEST_F(ApplyTest, InstallsOnlyANewerCompleteCheckedRelease) {
  const std::string right = crypto::Sha256Hex(kNewProgram);
  // Cases with neither an error nor updated_to expect a check that succeeds and installs nothing.
  // In "cut short" 1021 bytes are announced and 21 arrive, so the message names 21. The bound of 5
  // is below the 21 bytes of the program. In "first value only" the text after the first JSON
  // value is ignored.
  const std::vector<ApplyCase> cases = {
      {.name = "no recorded version", .index = Index("1.0.0", "nexadel-1"), .updated_to = "1.0.0"},
      {.name = "1.2.10 after 1.2.9", .installed = "1.2.9\n", .index = Index("1.2.10", "nexadel-1")},
      {.name = "dates",
       .installed = "2025.01.01",
       .index = Index("2025.01.02", "nexadel-1"),
       .updated_to = "2025.01.02"},
      {.name = "same version", .installed = "1.0.0", .index = Index("1.0.0", "nexadel-1")},
      {.name = "blank offer", .installed = "1.0.0", .index = Index("   ", "nexadel-1")},
      {.name = "recorded with blanks", .installed = "1.0.0  \n", .index = Index("1.0.0", "nexadel-1")},
      {.name = "empty file name", .index = Index("2.0.0", " ")},
      {.name = "no entry for this platform", .index = R"({"platforms":{"otra":{"version":"9","file":"x"}}})"},
      {.name = "first value only", .index = Index("1.0.1", "nexadel-1") + "\n{basura", .updated_to = "1.0.1"},
      {.name = "index missing", .error = "version.json 404"},
      {.name = "empty index", .index = "", .error = "version.json: "},
      {.name = "index of the wrong shape", .index = R"({"platforms":[]})", .error = "version.json: "},
      {.name = "binary 500", .index = Index("1.0.0", "nexadel-1"), .binary_status = 500, .error = "binario 500"},
      {.name = "cut short",
       .index = Index("1.0.0", "nexadel-1"),
       .announced = kNewProgram.size() + 1000,
       .error = "binario incompleto: llegaron " + std::to_string(kNewProgram.size()) + " bytes"},
      {.name = "over the bound",
       .index = Index("1.0.0", "nexadel-1"),
       .max_binary_bytes = 5,
       .error = "binario: la descarga pasa de 5 bytes"},
      {.name = "wrong digest",
       .index = Index("1.0.0", "nexadel-1", crypto::Sha256Hex("otro")),
       .error = "binario: sha256"},
      {.name = "right digest", .index = Index("1.0.0", "nexadel-1", right), .updated_to = "1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so the folder and the published files are rebuilt each time.
    // Without this an installed release or its backup would leak into the next case, and later
    // cases also rely on the file being served again after the 500.
    fs::remove_all(data_);
    fs::create_directories(data_);
    WriteTestFile(executable_, kOldProgram);
    if (c.installed) WriteTestFile(data_ / "release-version", *c.installed);
    fs::remove_all(dir_ / "update-root/releases");
    fs::create_directories(dir_ / "update-root/releases");
    if (c.index) server_.PublishText("version.json", *c.index);
    // Published in every case, even without an index, so that an unwanted install would have
    // something to install.
    server_.PublishText("nexadel-1", kNewProgram);
    if (c.binary_status) server_.AnswerStatus("nexadel-1", c.binary_status);
    if (c.announced) server_.AnnounceLength("nexadel-1", *c.announced);
    // A copy, so that a lowered bound does not reach the following cases.
    Options options = options_;
    options.max_binary_bytes = c.max_binary_bytes;

    const auto applied = Apply(data_, options);

    // Apply has three outcomes: an error, success with no release, and success with the installed
    // one. The match with updated_to is asserted, not just expected, because the checks further
    // down dereference the inner value.
    if (c.error.empty()) {
      ASSERT_TRUE(applied) << applied.error().text();
      ASSERT_EQ(applied->has_value(), c.updated_to.has_value());
    } else {
      ASSERT_FALSE(applied);
      EXPECT_TRUE(applied.error().text().starts_with(c.error)) << applied.error().text();
    }
    // A swap has to leave four traces: the new content, an executable mode, the old program as
    // backup, and the version with a newline in release-version.
    if (c.updated_to) {
      EXPECT_EQ((*applied)->version, *c.updated_to);
      EXPECT_EQ((*applied)->executable, executable_);
      EXPECT_EQ(ReadTestFile(executable_), kNewProgram);
      EXPECT_EQ(fs::status(executable_).permissions(), fs::perms(0755));
      EXPECT_EQ(ReadTestFile(data_ / "nexadel.previous"), kOldProgram);
      EXPECT_EQ(ReadTestFile(data_ / "release-version"), *c.updated_to + "\n");
    } else {
      // An error and a check that finds nothing newer must both leave the folder as it was. The
      // release-version file then exists only if the case wrote it.
      EXPECT_EQ(ReadTestFile(executable_), kOldProgram);
      EXPECT_FALSE(fs::exists(data_ / "nexadel.previous"));
      EXPECT_EQ(fs::exists(data_ / "release-version"), c.installed.has_value());
    }
    // Holds after failures too: a download that was cut short or refused may not stay behind.
    EXPECT_TRUE(ScratchFiles().empty());
  }
}

TEST_F(ApplyTest, ReplacesAnOlderBackup) {
  // The backup keeps one generation. Its old content must give way to the program replaced now,
  // and an existing backup must not make the swap fail.
  WriteTestFile(data_ / "nexadel.previous", "muy viejo");
  server_.PublishText("version.json", Index("3", "nexadel-3"));
  server_.PublishText("nexadel-3", kNewProgram);
  ASSERT_TRUE(Apply(data_, options_));
  EXPECT_EQ(ReadTestFile(data_ / "nexadel.previous"), kOldProgram);
  EXPECT_EQ(ReadTestFile(executable_), kNewProgram);
}

TEST_F(ApplyTest, AProgramOutsideTheDataFolderAsksNothing) {
  // A newer release is on offer and no version is recorded, so the location alone has to hold the
  // update back. Apply reports this as success without a release, with no request and no log line;
  // InstalledExecutable is the one that gives the reason.
  const fs::path elsewhere = dir_ / "descargas" / "nexadel";
  WriteTestFile(elsewhere, kOldProgram);
  server_.PublishText("version.json", Index("1.0.0", "nexadel-1"));
  Options options = options_;
  options.executable = elsewhere;
  CapturedLog log;

  const auto applied = Apply(data_, options);

  ASSERT_TRUE(applied);
  EXPECT_FALSE(applied->has_value());
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(InstalledExecutable(data_, options).error().text(), "binario fuera de la carpeta instalada");
}

TEST_F(ApplyTest, TheWatcherWaitsLogsFailuresAndHandsOverAnInstalledRelease) {
  SimulatedClock clock;
  CapturedLog log;
  // Carries the release from the watcher's callback to the test. A promise accepts one value only,
  // so a second hand-over would throw. It is declared before the watcher, which is therefore
  // destroyed first and cannot call into a dead promise.
  std::promise<Installed> installed;
  WatchOptions options;
  options.update = options_;
  options.clock = &clock;
  options.on_installed = [&installed](const Installed& release) { installed.set_value(release); };
  Watcher watcher(data_, options);

  // The watcher must be asleep before the clock moves. No request may have been made by then, as
  // the first check comes after five seconds.
  clock.WaitForSleepers(1);
  EXPECT_TRUE(server_.Requests().empty());
  clock.Advance(5s);
  clock.WaitForSleepers(1);
  EXPECT_EQ(server_.Requests(), std::vector<std::string>{"/releases/version.json"});
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"actualizacion nexadel: version.json 404"});

  server_.PublishText("version.json", Index("1.0.0", "nexadel-1"));
  server_.PublishText("nexadel-1", kNewProgram);
  // The failed check is followed by a pause of 30 minutes: after 29 the count of requests is
  // unchanged, and the last minute starts the second check.
  clock.Advance(29min);
  clock.WaitForSleepers(1);
  EXPECT_EQ(server_.Requests().size(), 1u);
  clock.Advance(1min);
  auto handed = installed.get_future();
  // This limit is real time, unlike the clock above, because the download and the swap really take
  // place. The value may have been set already; the future still delivers it.
  ASSERT_EQ(handed.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(handed.get().version, "1.0.0");
  EXPECT_EQ(log.Lines().back(), "nexadel actualizado a 1.0.0, reiniciando");
  watcher.Stop();
}

}  // namespace
}  // namespace nexadel::update
