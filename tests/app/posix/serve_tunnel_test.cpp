// The background instance on a computer with a device record: frpc is fetched
// from its release, runs under supervision with its output in the instance's log,
// the device identity reaches the HTTP server, and no frpc outlives the instance.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "platform/process.h"
#include "support/raw_http.h"
#include "support/release_server.h"
#include "support/temp_dir.h"
#include "tunnel/constants.h"
#include "tunnel/frpc_release.h"
#include "tunnel/registration.h"

namespace nexadel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeProgramScript;
using testing::RawExchange;
using testing::ReadTestFile;
using testing::ReleaseServer;
using testing::SimpleRequest;
using testing::TempDir;

// Runs the serve command with a device record and a local release server that offers a fake frpc,
// and follows the tunnel from download to shutdown. The fixture writes the record and publishes
// the release before StartServe launches the instance. The fake frpc leaves its arguments,
// configuration and pid in the record folder, and the tests use that pid to ask /proc whether it
// and its process group are gone. Listener supplies the port, released before the start in one
// test and kept occupied in the other.
const std::string kDeviceId = "equipo-7";
const std::string kDeviceToken = "token-del-equipo-7";

// A socket listening on 127.0.0.1 at a port the system picked.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, which asks the system to choose one; getsockname then reads
    // the choice back. If a step fails, port_ stays 0.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~Listener() { Close(); }
  // A copy would close the same descriptor a second time.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so the destructor does not close a number that the process may
    // have given to something else since.
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A process that is there and not a zombie.
bool ProcessAlive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  // No stat file to read means the process has ended and been reaped.
  if (!std::getline(stat, content)) return false;
  // The command name stands in parentheses and may itself contain spaces or a parenthesis, so the
  // last one is sought. In "812 (a) b) Z 1" the state Z is two characters after it.
  const auto close = content.rfind(')');
  // A line of unexpected shape counts as alive, so a check that the process ended fails rather
  // than passes by mistake.
  return close == std::string::npos || close + 2 >= content.size() || content[close + 2] != 'Z';
}

// The live processes of a process group, from the process table.
std::vector<int> GroupMembers(int group) {
  std::vector<int> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the entries of /proc made up of digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string content;
    // A process can end between the listing and this read; it is then no longer a member.
    if (!std::getline(stat, content)) continue;
    const auto close = content.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0, process_group = 0;
    // After the name come state, parent and process group: "812 (sleep) S 811 811" gives S, 811
    // and 811.
    std::istringstream fields(content.substr(close + 2));
    fields >> state >> parent >> process_group;
    if (process_group == group && state != 'Z') members.push_back(std::stoi(name));
  }
  return members;
}

// The predicate is tried before the clock is looked at, so a condition that already holds succeeds
// whatever the limit.
template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ServeTunnelTest : public ::testing::Test {
 protected:
  ServeTunnelTest() {
    fs::create_directories(data_);
    // The fake frpc redirects its output into this folder and the shell does not create missing
    // folders, so it must exist first.
    fs::create_directories(record_);
    EXPECT_TRUE(
        tunnel::WriteDevice(data_, tunnel::DeviceRecord{"nonce-7", kDeviceId, tunnel::DevicePublicURL(kDeviceId),
                                                        "usuario-7", kDeviceToken}));
    PublishFakeFrpc();
  }

  // The frp release as its project names it, holding a fake frpc that says so on
  // its standard output, records its arguments, configuration and pid, then runs
  // with a child of its own until it is killed.
  void PublishFakeFrpc() {
    const auto in_record = [this](const std::string& name) { return "'" + (record_ / name).string() + "'"; };
    // "$2" is the configuration path because frpc is called with -c and then the path. The pid is
    // written last and renamed into place, so a test that sees it can count on args and config
    // being complete. The background sleep is the child whose end the tests check, and wait keeps
    // the script alive beside it.
    const std::string body = "echo 'frpc falso en marcha'\n"
                             "printf '%s\\n' \"$@\" > " + in_record("args") + "\n" +
                             "cat \"$2\" > " + in_record("config") + "\n" +
                             "sleep 1000 &\n" +
                             "echo $$ > " + in_record("pid.tmp") + " && mv " + in_record("pid.tmp") + " " +
                             in_record("pid") + "\n" +
                             "wait\n";
    const std::string top = "frp_0.72.0_" + std::string(settings::kTargetOS) + "_" + std::string(settings::kTargetArch);
    const std::string asset = tunnel::FrpcAssetName();
    const std::string digest =
        server_.PublishArchive(asset, Json{{"format", asset.ends_with(".zip") ? "zip" : "tar.gz"},
                                           {"entries", Json::array({{{"name", top + "/" + tunnel::FrpcProgramName()},
                                                                     {"data", FakeProgramScript(0, "0.72.0", body)},
                                                                     {"mode", 0755}}})}});
    // One line in the sha256sum layout: the digest, two spaces, the file name.
    server_.PublishText("frp_sha256_checksums.txt", digest + "  " + asset + "\n");
  }

  std::unique_ptr<platform::ChildProcess> StartServe(int port) {
    platform::BackgroundOptions options;
    options.program = NEXADEL_PROGRAM;
    options.args = {"serve"};
    // The index program's release address leads to a path where nothing is published. This keeps
    // its requests on the local server, under a prefix the request check can filter out.
    options.environment = {
        {"NEXADEL_DATA_DIR", data_.string()},
        {"NEXADEL_PORT", std::to_string(port)},
        {"NEXADEL_CBM_BINARY", ""},
        {"NEXADEL_CBM_RELEASE_URL", server_.release_url() + "/sin-cbm"},
        {"NEXADEL_FRP_RELEASE_URL", server_.release_url()},
    };
    options.output_file = log_;
    auto child = platform::StartBackground(options);
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : nullptr;
  }

  // Tests take a value above 0 to mean that frpc has started.
  int FrpcPid() const { return testing::ReadPidFile(record_ / "pid"); }

  TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path record_ = dir_ / "record";
  fs::path log_ = dir_ / "serve.log";
  ReleaseServer server_{dir_.path()};
};

TEST_F(ServeTunnelTest, TheDeviceReachesMcpThroughTheTunnelAndFrpcEndsWithTheInstance) {
  Listener free_port;
  const int port = free_port.port();
  // serve has to bind this port itself, so it is released before the start.
  free_port.Close();
  auto serve = StartServe(port);
  ASSERT_TRUE(serve);
  // The record files may be read only after the pid shows up, since the script writes it after
  // them.
  ASSERT_TRUE(Eventually([&] { return FrpcPid() > 0; })) << ReadTestFile(log_);
  const int frpc = FrpcPid();

  EXPECT_EQ(ReadTestFile(record_ / "args"), "-c\n" + (data_ / "frpc.toml").string() + "\n");
  const std::string config = ReadTestFile(record_ / "config");
  EXPECT_NE(config.find("localPort = " + std::to_string(port) + "\n"), std::string::npos) << config;
  EXPECT_NE(config.find("locations = [\"/d/" + kDeviceId + "\"]\n"), std::string::npos) << config;
  EXPECT_EQ(fs::status(data_ / "frpc.toml").permissions(), fs::perms(0600));
  EXPECT_TRUE(fs::exists(data_ / tunnel::FrpcProgramName()));

  const auto health = RawExchange(port, SimpleRequest("GET", "/health", port));
  ASSERT_EQ(health.status, 200);
  const Json document = Json::parse(health.body);
  // The address comes from the device record, so seeing it here shows that the identity reached
  // the HTTP server.
  EXPECT_EQ(document["publicUrl"], tunnel::DevicePublicURL(kDeviceId)) << health.body;

  const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  // The fake frpc forwards nothing, so the test sends the request straight to the local port with
  // the tunnel's host name and the device token.
  const auto through_tunnel =
      RawExchange(port, "POST /mcp HTTP/1.1\r\nHost: " + std::string(settings::kTunnelHost) +
                            "\r\nX-Torvanel-Tunnel: " + kDeviceToken +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(ping.size()) +
                            "\r\nConnection: close\r\n\r\n" + ping);
  EXPECT_EQ(through_tunnel.status, 200);
  EXPECT_EQ(through_tunnel.body, R"({"id":3,"jsonrpc":"2.0","result":{}})");
  // The same request with another token, so a refusal can only be due to the token.
  const auto wrong_token =
      RawExchange(port, "POST /mcp HTTP/1.1\r\nHost: " + std::string(settings::kTunnelHost) +
                            "\r\nX-Torvanel-Tunnel: otro\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(ping.size()) + "\r\nConnection: close\r\n\r\n" + ping);
  EXPECT_NE(wrong_token.status, 200);

  ASSERT_EQ(::kill(serve->Pid(), SIGINT), 0);
  EXPECT_EQ(serve->Wait(), 0);
  // Checked at once, without polling: frpc must already be gone when the instance's exit is seen.
  EXPECT_FALSE(ProcessAlive(frpc));
  // Using frpc's pid as the group number relies on frpc leading a process group of its own, which
  // its sleep child shares.
  EXPECT_TRUE(GroupMembers(frpc).empty()) << "frpc's own child outlived the instance";

  const std::string log = ReadTestFile(log_);
  EXPECT_NE(log.find("frpc falso en marcha\n"), std::string::npos) << log;
  EXPECT_NE(log.find("conectar tunel local antes\n"), std::string::npos) << log;
  EXPECT_NE(log.find("conectar tunel local despues resultado=detenido\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(kDeviceToken), std::string::npos) << log;
  std::vector<std::string> frp_requests;
  for (const auto& request : server_.Requests()) {
    if (!request.starts_with("/rel/sin-cbm/")) frp_requests.push_back(request);
  }
  // The checksums come first and then the archive, each fetched once.
  EXPECT_EQ(frp_requests,
            (std::vector<std::string>{"/rel/frp_sha256_checksums.txt", "/rel/" + tunnel::FrpcAssetName()}));
}

TEST_F(ServeTunnelTest, AnInstanceThatCannotListenStopsItsTunnelBeforeItEnds) {
  // Stays open until the test ends, so the instance cannot bind the port.
  Listener taken;
  auto serve = StartServe(taken.port());
  ASSERT_TRUE(serve);
  EXPECT_EQ(serve->Wait(), 1);
  const std::string log = ReadTestFile(log_);
  EXPECT_NE(log.find("escuchar en 127.0.0.1:" + std::to_string(taken.port()) + ": "), std::string::npos) << log;
  // Whatever the supervisor had reached, nothing of it is left running.
  const int frpc = FrpcPid();
  // The instance may fail before frpc is ever launched, so having no pid is a valid outcome too.
  if (frpc > 0) {
    EXPECT_FALSE(ProcessAlive(frpc));
    EXPECT_TRUE(GroupMembers(frpc).empty());
  }
  // For the same reason the log may lack the opening line, but once it is there the closing line
  // must be as well.
  if (log.find("conectar tunel local antes") != std::string::npos) {
    EXPECT_NE(log.find("conectar tunel local despues"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace nexadel
