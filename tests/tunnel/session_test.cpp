/*
 * Runs the tunnel session against a fake frpc and checks its whole life: reading the device
 * record, finding or fetching frpc, writing its configuration, running it, and pausing before the
 * next try. The fixture holds the state that both sides share: the data folder the session works
 * in, and a record folder where the fake script notes its pids, arguments and configuration. Time
 * is simulated, so a test waits until the session sleeps on the clock, reads the results, and then
 * advances it. Record and program must be in place before StartSession, since the session works on
 * its own from then on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "build_settings.h"
#include "catalog/captured_log.h"
#include "support/release_server.h"
#include "support/temp_dir.h"
#include "tunnel/client.h"
#include "tunnel/frpc_release.h"

namespace nexadel::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nexadel::testing::CapturedLog;
using nexadel::testing::FakeProgramScript;
using nexadel::testing::ReadTestFile;
using nexadel::testing::ReleaseServer;
using nexadel::testing::ScopedEnv;
using nexadel::testing::TempDir;
using nexadel::testing::WriteTestFile;

// A value of its own, distinct from the device token, so that the log checks can search for each
// of them separately.
const std::string kFrpToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(FrpcConfigTest, IsWrittenLineByLineForTheDevice) {
  TempDir dir;
  // The old content and the wider 0644 mode are there on purpose: no old text may survive the
  // rewrite, and the mode must be narrowed even though the file already exists.
  WriteTestFile(dir / "frpc.toml", "viejo contenido mas largo que nada");
  fs::permissions(dir / "frpc.toml", fs::perms(0644));
  ASSERT_TRUE(WriteFrpcConfig(dir / "frpc.toml", 8027, "x1", "tok-equipo", FrpcServer{"tunel.example", kFrpToken}));
  EXPECT_EQ(ReadTestFile(dir / "frpc.toml"), R"(serverAddr = "tunel.example"
serverPort = 443

auth.method = "token"
auth.additionalScopes = ["HeartBeats", "NewWorkConns"]
auth.token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"

transport.protocol = "wss"
transport.tls.useSystemCa = true
transport.tls.serverName = "tunel.example"

[[proxies]]
name = "nexadel-x1"
type = "http"
localIP = "127.0.0.1"
localPort = 8027
customDomains = ["tunel.example"]
locations = ["/d/x1"]
requestHeaders.set.x-torvanel-tunnel = "tok-equipo"
[proxies.metadatas]
deviceAccessToken = "tok-equipo"
)");
  EXPECT_EQ(fs::status(dir / "frpc.toml").permissions(), fs::perms(0600));
}

// Quotes, a backslash, a newline and a control character are put into the values. The newline is
// the dangerous one: written raw, it would end the string's line and turn the rest into a second
// auth.token key.
TEST(FrpcConfigTest, ValuesAreEscapedSoThatNoneCanEndItsString) {
  const std::string text =
      FrpcConfigText(8027, "x\"1", "a\"b\\c\nauth.token = \"robado\"\x01", FrpcServer{"tunel.example", "tok\"en"});
  EXPECT_NE(text.find("auth.token = \"tok\\\"en\"\n"), std::string::npos);
  EXPECT_NE(text.find("name = \"nexadel-x\\\"1\"\n"), std::string::npos);
  EXPECT_NE(text.find("locations = [\"/d/x\\\"1\"]\n"), std::string::npos);
  EXPECT_NE(text.find("deviceAccessToken = \"a\\\"b\\\\c\\nauth.token = \\\"robado\\\"\\u0001\"\n"), std::string::npos);
  // Still the 21 lines of the file, one key each.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
}

// The state letter comes two characters after the closing parenthesis of the program name. The
// last ")" is searched because the name may contain one itself. In "123 (sh) S 1" it is at index 7
// and the state at index 9. A zombie, state Z, has ended and only waits to be reaped, so it counts
// as not alive; so does a pid without a stat file.
bool ProcessAlive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return false;
  const auto close = content.rfind(')');
  return close == std::string::npos || close + 2 >= content.size() || content[close + 2] != 'Z';
}

template <typename Predicate>
bool Eventually(Predicate predicate) {
  // A thousand pauses of 10 ms give at least ten seconds of real time. The last call after the
  // loop covers a change during the final pause.
  for (int i = 0; i < 1000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// The arguments of one handler call in the order received: id, URL, owner, nonce, token.
struct HandlerCall {
  std::vector<std::string> values;
};

// A data folder with a device record and a fake frpc that records how it was
// started, then exits with a given status or, with a marker file, keeps running
// with a child of its own.
class TunnelSessionTest : public ::testing::Test {
 protected:
  // The paths are ready here because their member initializers run before this body. The session
  // receives a pointer to clock_, so the fixture has to outlive every session that a test starts.
  TunnelSessionTest() {
    fs::create_directories(data_);
    fs::create_directories(record_);
    fs::create_directories(dir_ / "tmp");
    config_.DataDirectory = data_;
    config_.Port = 8027;
    options_.clock = &clock_;
    options_.server = FrpcServer{"tunel.prueba.example", kFrpToken};
    options_.release.scratch_directory = dir_ / "tmp";
  }

  void WriteRecord() {
    ASSERT_TRUE(WriteDevice(data_, DeviceRecord{"nonce-1", "x1", DevicePublicURL("x1"), "usuario-7", "tok-equipo"}));
  }

  // Appends its pid to "pids", so that file gains a line per run, while "args" and "config" hold
  // the latest run only. "$2" is the configuration path, as "$1" is "-c". With the marker file
  // present it starts a sleep, adds the pid of that child and waits, so both processes stay until
  // they are killed.
  std::string FakeFrpcBody(int exit_code) const {
    const std::string rec = record_.string();
    return "echo $$ >> '" + rec +
           "/pids'\n"
           "printf '%s\\n' \"$@\" > '" +
           rec +
           "/args'\n"
           "cat \"$2\" > '" +
           rec +
           "/config'\n"
           "if [ -f '" +
           rec +
           "/keep-running' ]; then\n"
           "  sleep 1000 &\n"
           "  echo $! >> '" +
           rec +
           "/pids'\n"
           "  wait\n"
           "fi\n"
           "exit " +
           std::to_string(exit_code);
  }

  // With a program already in the data folder, a test can run without any release server. The mode
  // is set afterwards because the script has to be executable.
  void InstallFakeFrpc(int exit_code) {
    const fs::path frpc = data_ / FrpcProgramName();
    WriteTestFile(frpc, FakeProgramScript(0, "frpc 0.72.0", FakeFrpcBody(exit_code)));
    fs::permissions(frpc, fs::perms(0755));
  }

  // If no run has happened yet the file is missing, the first read fails and the list is empty,
  // which tests use as a plain count of runs.
  std::vector<int> Pids() const {
    std::vector<int> pids;
    std::ifstream in(record_ / "pids");
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  // The handler takes the mutex because the session may call it from another thread than the
  // test's. It captures the fixture, which is fine as long as the session is a local of the test
  // body and so is destroyed before the members.
  std::unique_ptr<Session> StartSession() {
    return Start(
        config_,
        [this](const std::string& id, const std::string& url, const std::string& owner, const std::string& nonce,
               const std::string& token) {
          std::lock_guard lock(calls_mutex_);
          calls_.push_back({{id, url, owner, nonce, token}});
        },
        options_);
  }

  std::vector<HandlerCall> Calls() {
    std::lock_guard lock(calls_mutex_);
    return calls_;
  }

  // Must stay ahead of data_ and record_: members are initialized in declaration order, and both
  // paths are derived from it.
  TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path record_ = dir_ / "record";
  config::AppConfig config_;
  SimulatedClock clock_;
  SessionOptions options_;
  CapturedLog log_;
  std::mutex calls_mutex_;
  std::vector<HandlerCall> calls_;
};

TEST_F(TunnelSessionTest, WithoutAUsableRecordNothingStartsAndNothingIsSaid) {
  // Nothing needs to be served here. The server is present so that an unwanted attempt to fetch
  // frpc would show up in its requests.
  ReleaseServer server(dir_.path());
  ScopedEnv location("NEXADEL_FRP_RELEASE_URL", server.release_url().c_str());
  // All rounds share one data folder, so the case without a file has to come first; the later ones
  // overwrite device.json.
  const std::vector<std::optional<std::string>> records = {
      std::nullopt,
      "{\"registrationNonce\":\"\",\"devicePublicId\":\"x1\",\"publicUrl\":\"" + DevicePublicURL("x1") +
          "\",\"ownerUserId\":\"u\",\"deviceAccessToken\":\"t\"}",
      "{\"registrationNonce\":\"n\",\"devicePublicId\":\"x1\",\"publicUrl\":\"" + DevicePublicURL("x1") +
          "/\",\"ownerUserId\":\"u\",\"deviceAccessToken\":\"t\"}",
  };
  for (const auto& record : records) {
    if (record) WriteTestFile(data_ / "device.json", *record);
    auto session = StartSession();
    session->Stop();
    // A second Stop must be harmless, also for a session that never had anything to run.
    session->Stop();
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(fs::exists(data_ / "frpc.toml"));
  EXPECT_FALSE(fs::exists(data_ / FrpcProgramName()));
}

TEST_F(TunnelSessionTest, RetriesEveryThreeSecondsAfterFrpcEnds) {
  WriteRecord();
  InstallFakeFrpc(1);
  auto session = StartSession();
  // A sleeper on the clock means that the run is over and the session is in its pause, so the
  // files, calls and log can be read without a race.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Pids().size(), 1u);

  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].values,
            (std::vector<std::string>{"x1", DevicePublicURL("x1"), "usuario-7", "nonce-1", "tok-equipo"}));
  EXPECT_EQ(ReadTestFile(record_ / "args"), "-c\n" + (data_ / "frpc.toml").string() + "\n");
  EXPECT_EQ(ReadTestFile(record_ / "config"),
            FrpcConfigText(8027, "x1", "tok-equipo", FrpcServer{"tunel.prueba.example", kFrpToken}));
  const std::vector<std::string> one_run = {
      "conectar tunel local antes",
      "conectar tunel local despues error=exit status 1",
      "tunel local detenido: exit status 1",
  };
  EXPECT_EQ(log_.Lines(), one_run);

  // Two seconds must not be enough and the third must be. This fixes the pause at three seconds
  // instead of merely showing that a retry comes.
  clock_.Advance(2s);
  EXPECT_EQ(Pids().size(), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Pids().size(), 2u);
  clock_.Advance(3s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Pids().size(), 3u);

  // A stop during the pause: no frpc starts again.
  session->Stop();
  EXPECT_EQ(Pids().size(), 3u);
  // The handler is told about the device once per session, not once per run: three runs, still one
  // call.
  EXPECT_EQ(Calls().size(), 1u);
  const auto lines = log_.Lines();
  // Three runs with three lines each; the stop during the pause adds none.
  EXPECT_EQ(lines.size(), 9u);
  for (const auto& line : lines) EXPECT_EQ(line.find(kFrpToken), std::string::npos) << line;
  for (const auto& line : lines) EXPECT_EQ(line.find("tok-equipo"), std::string::npos) << line;
}

TEST_F(TunnelSessionTest, ACleanExitIsLoggedWithoutAnErrorAndRetried) {
  WriteRecord();
  InstallFakeFrpc(0);
  auto session = StartSession();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "conectar tunel local antes",
                              "conectar tunel local despues resultado=" + DevicePublicURL("x1"),
                              "tunel local detenido: <nil>",
                          }));
}

TEST_F(TunnelSessionTest, StopWhileFrpcRunsKillsItAndEverythingItStarted) {
  WriteRecord();
  InstallFakeFrpc(0);
  WriteTestFile(record_ / "keep-running", "");
  auto session = StartSession();
  // The shell writes its own pid first and that of its child second, so two entries mean that both
  // have been started.
  ASSERT_TRUE(Eventually([&] { return Pids().size() == 2; }));
  const auto pids = Pids();
  EXPECT_TRUE(ProcessAlive(pids[0]));
  EXPECT_TRUE(ProcessAlive(pids[1]));

  session->Stop();
  // frpc itself must be gone when Stop returns, whereas its child is given some time to disappear.
  EXPECT_FALSE(ProcessAlive(pids[0]));
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(pids[1]); }));
  // A requested stop is reported as a result, not as an error, and the "tunel local detenido" line
  // of a finished run does not follow.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "conectar tunel local antes",
                              "conectar tunel local despues resultado=detenido",
                          }));
  EXPECT_EQ(clock_.Sleepers(), 0u);
}

TEST_F(TunnelSessionTest, FetchesFrpcFromItsReleaseOnlyOnce) {
  ReleaseServer server(dir_.path());
  ScopedEnv location("NEXADEL_FRP_RELEASE_URL", server.release_url().c_str());
  const std::string top = "frp_0.72.0_" + std::string(settings::kTargetOS) + "_" + std::string(settings::kTargetArch);
  const std::string asset = FrpcAssetName();
  // The archive also carries frps, ahead of frpc, so the right entry has to be picked by name.
  // PublishArchive returns the digest, which must be listed with the asset's name or the download
  // would not match its checksum.
  const std::string digest =
      server.PublishArchive(asset, Json{{"format", asset.ends_with(".zip") ? "zip" : "tar.gz"},
                                        {"entries", Json::array({
                                                        {{"name", top + "/frps"}, {"data", "servidor"}},
                                                        {{"name", top + "/" + FrpcProgramName()},
                                                         {"data", FakeProgramScript(0, "0.72.0", FakeFrpcBody(1))}},
                                                    })}});
  server.PublishText("frp_sha256_checksums.txt", digest + "  " + asset + "\n");
  WriteRecord();

  auto session = StartSession();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(3s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  session->Stop();
  EXPECT_EQ(Pids().size(), 2u);
  // Two runs but a single pair of requests: the second run uses the program that the first one
  // left in the data folder.
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"/rel/frp_sha256_checksums.txt", "/rel/" + asset}));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(TunnelSessionTest, AFailedFetchIsLoggedAndRetried) {
  ReleaseServer server(dir_.path());
  ScopedEnv location("NEXADEL_FRP_RELEASE_URL", server.release_url().c_str());
  WriteRecord();
  auto session = StartSession();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Nothing is published, so already the checksum list answers 404 and the archive is never asked
  // for. The failure takes the same path as a failed run: logged, then the usual pause.
  const std::string error = "descarga " + server.release_url() + "/frp_sha256_checksums.txt: 404 Not Found";
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "conectar tunel local antes",
                              "conectar tunel local despues error=" + error,
                              "tunel local detenido: " + error,
                          }));
  clock_.Advance(3s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // One request per attempt, so the retry starts again from the checksum list.
  EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
}  // namespace nexadel::tunnel
