// The installer and the self-update on this computer, with the outside services
// replaced by a local fake (tests/update/fixtures/update_server.py):
//  - `install` from a fresh data folder to its last line (spawn to exit): the
//    copies, the code index warning (the fake has no release), the detached start
//    and the health wait;
//  - the update swap: from the moment the fake has sent the new program to the
//    first 200 on /health that reports the new version (the swap, the orderly
//    stop, the start of the new instance and its start-up).
//
//   install_update_bench <program> [runs]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "httpclient/http_client.h"
#include "platform/process.h"
#include "platform/process_alive.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// Ends the whole benchmark at the first failure, so no figure is ever printed from a partial set
// of runs.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "install_update_bench: %s\n", why.c_str());
  std::exit(1);
}

// Gives the whole file as bytes. A file that is missing or can't be opened gives an empty string,
// not an error, so callers judge the text they get.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the bytes are in
  // place before the next step starts a process that reads them.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A loopback port that the system picked and that was released at once.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // The port field was left at zero, which asks the system to choose; getsockname then reads the
  // choice back, in network byte order. If either call fails, `port` stays 0 and the check below
  // ends the program.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  if (port == 0) Die("sin puerto libre");
  return port;
}

// The running fake server with the paths it shares with this process. `base()` ends in a slash
// because callers append a file name to it directly.
struct Fake {
  fs::path root, log;
  std::unique_ptr<nexadel::platform::ChildProcess> child;
  int port = 0;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/releases/"; }
};

Fake StartFake(const fs::path& work) {
  Fake fake{work / "root", work / "requests.log", nullptr, 0};
  fs::create_directories(fake.root / "releases");
  WriteFile(fake.log, "");
  const fs::path port_file = work / "port";
  nexadel::platform::BackgroundOptions options;
  options.program = "/usr/bin/python3";
  options.args = {(fs::path(NEXADEL_SOURCE_DIR) / "tests/update/fixtures/update_server.py").string(),
                  port_file.string(), fake.root.string(), fake.log.string()};
  // The fake gets the port file, the folder to serve and the log as arguments. It reports its port
  // through the first and its sends through the last.
  auto child = nexadel::platform::StartBackground(options);
  if (!child) Die(child.error().message);
  fake.child = std::move(*child);
  // Waits up to 500 × 10 ms = 5 s for the port file. If it never appears, ReadFile gives an empty
  // text and std::stoi throws.
  for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
  fake.port = std::stoi(ReadFile(port_file));
  return fake;
}

// Finds when the fake finished sending `path`, in seconds since the epoch, or 0 if the log has no
// such line. A line such as `sent /releases/nexadel-2027.01.10 1800000000.25` gives 1800000000.25.
// Lines of another shape are skipped, and the last match wins.
double SentAt(const Fake& fake, const std::string& path) {
  std::istringstream lines(ReadFile(fake.log));
  double when = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string word, sent;
    double time = 0;
    if (fields >> word >> sent >> time && word == "sent" && sent == path) when = time;
  }
  return when;
}

// Returns the version that /health reports, or an empty string when there is no usable answer:
// connection refused, a status other than 200, or a body that isn't JSON. SwapOnce relies on this,
// since nothing may be listening while one instance gives way to the next.
std::string HealthVersion(int port) {
  nexadel::httpclient::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  request.timeout = 1s;
  auto response = nexadel::httpclient::Send(request);
  if (!response || response->status != 200) return "";
  auto document = nexadel::ParseJson(response->body);
  return document && (*document)["version"].is_string() ? (*document)["version"].get<std::string>() : "";
}

// Stops the instance named in the data folder's pid file and waits up to 1000 × 10 ms = 10 s for
// it to be gone.
void EndInstance(const fs::path& data) {
  int pid = 0;
  std::ifstream(data / "nexadel.pid") >> pid;
  // An absent or unreadable pid file leaves 0 here. Passing 0 or a negative number to kill would
  // signal whole process groups, this benchmark's own included.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 1000 && nexadel::platform::ProcessRunning(pid); ++i) std::this_thread::sleep_for(10ms);
}

std::vector<std::pair<std::string, std::string>> Environment(const fs::path& work, const fs::path& data, int port,
                                                             const Fake& fake) {
  // Keeps the child's home, data and port apart from the user's own. The two `sin-` release
  // addresses point at names for which this benchmark publishes nothing.
  return {{"HOME", (work / "casa").string()},
          {"XDG_RUNTIME_DIR", (work / "sin-runtime").string()},
          {"DBUS_SESSION_BUS_ADDRESS", ""},
          {"NEXADEL_DATA_DIR", data.string()},
          {"NEXADEL_PORT", std::to_string(port)},
          {"NEXADEL_CBM_BINARY", ""},
          {"NEXADEL_CBM_RELEASE_URL", fake.base() + "sin-cbm"},
          {"NEXADEL_FRP_RELEASE_URL", fake.base() + "sin-frp"},
          {"NEXADEL_UPDATE_BASE_URL", fake.base()}};
}

double InstallOnce(const fs::path& program, const fs::path& work, const Fake& fake, int run) {
  // A new folder for each run, so that every install starts from nothing.
  const fs::path data = work / ("instalar-" + std::to_string(run));
  nexadel::platform::ProcessOptions options;
  options.program = program;
  options.args = {"install"};
  options.environment = Environment(work, data, FreePort(), fake);
  options.timeout = 60s;
  const auto start = std::chrono::steady_clock::now();
  auto result = nexadel::platform::RunProcess(options);
  // The time is taken before the checks and before EndInstance, so stopping the installed instance
  // is not counted.
  const Seconds took = std::chrono::steady_clock::now() - start;
  if (!result || !result->success()) Die("install: " + (result ? result->stderr_data : result.error().message));
  // A zero exit code is not enough: the run counts only if the output also holds the `Log: ` text
  // of the last line.
  if (result->stdout_data.find("Log: ") == std::string::npos) Die("install sin su última línea");
  // The install leaves a detached instance running; it must end before the next run.
  EndInstance(data);
  return took.count();
}

// Publishes a higher version on the fake, starts the program and polls until that version answers.
// The result is the time from the fake's send to that answer.
double SwapOnce(const fs::path& program, const fs::path& work, const Fake& fake, int run) {
  const fs::path data = work / ("actualizar-" + std::to_string(run));
  fs::create_directories(data);
  // The instance runs from its own copy in the data folder, so the program named on the command
  // line is not the file being run.
  fs::copy_file(program, data / "nexadel");
  // Run 0 publishes 2027.01.10, run 1 publishes 2027.01.11. The version is part of the file name,
  // so SentAt finds this run's line in the log shared by all runs.
  const std::string version = "2027.01." + std::to_string(10 + run);
  const std::string file = "nexadel-" + version;
  fs::copy_file(program, fake.root / "releases" / file, fs::copy_options::overwrite_existing);
  // Written after the program file is in place, so the list never names a file that isn't there
  // yet.
  WriteFile(fake.root / "releases/version.json",
            nexadel::Dump(nexadel::Json{
                {"platforms", {{nexadel::update::Options::PlatformKey(), {{"version", version}, {"file", file}}}}}}));
  const int port = FreePort();
  nexadel::platform::BackgroundOptions options;
  options.program = data / "nexadel";
  options.args = {"serve"};
  options.environment = Environment(work, data, port, fake);
  auto first = nexadel::platform::StartBackground(options);
  if (!first) Die(first.error().message);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (HealthVersion(port) != version) {
    if (std::chrono::steady_clock::now() > deadline)
      Die("la instancia nueva no respondió: " + ReadFile(data / "nexadel.log"));
    // A short pause, because its length adds directly to the error of the measured time.
    std::this_thread::sleep_for(2ms);
  }
  // Wall-clock time, unlike InstallOnce, because it is compared with a time logged by another
  // process. It is read before the log, so that reading costs nothing in the figure.
  const double answered = Seconds(std::chrono::system_clock::now().time_since_epoch()).count();
  const double sent = SentAt(fake, "/releases/" + file);
  (*first)->Wait();
  // The first process has already been waited for; this ends the instance that the pid file names
  // now.
  EndInstance(data);
  if (sent <= 0) Die("el falso no registró el envío");
  return answered - sent;
}

// Takes the times by value to sort its own copy, which must not be empty. With 5 runs the median
// is index 2; with 4 it is also index 2, the upper of the middle pair. The goal is only printed,
// not enforced.
void Report(const char* what, std::vector<double> times, double goal) {
  std::sort(times.begin(), times.end());
  std::printf("%-28s runs %zu  median %.3f s  min %.3f s  max %.3f s  (goal under %.1f s)\n", what, times.size(),
              times[times.size() / 2], times.front(), times.back(), goal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("uso: install_update_bench <programa> [corridas]");
  const fs::path program = fs::absolute(argv[1]);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path work = fs::temp_directory_path() / ("install-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "casa");
  Fake fake = StartFake(work);

  std::vector<double> installs, swaps;
  for (int run = 0; run < runs; ++run) installs.push_back(InstallOnce(program, work, fake, run));
  for (int run = 0; run < runs; ++run) swaps.push_back(SwapOnce(program, work, fake, run));
  Report("install (fresh data folder)", installs, 2.0);
  Report("update swap to first 200", swaps, 1.0);

  fake.child->Kill();
  fake.child->Wait();
  // With an error code, a failed removal doesn't throw once the results are printed.
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
