// The installer on Linux: which recorded processes it ends, the steps of an
// installation in process, and the real program installing itself (the detached
// path: no user service manager answers in these tests).
#include <signal.h>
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
#include "catalog/captured_log.h"
#include "common/json.h"
#include "config/app_config.h"
#include "install/installer.h"
#include "platform/process.h"
#include "platform/process_alive.h"
#include "support/python_server.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

namespace nexadel::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::PythonServer;
using testing::ReadTestFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::UpdateServer;
using testing::WriteTestFile;

const fs::path kFixtures = fs::path(NEXADEL_SOURCE_DIR) / "tests/install/fixtures";

// Polls until the predicate holds or the limit passes. The predicate may run many times, so it
// should only look at state, not change it. The steady clock keeps the limit right if the system
// time is moved.
template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    // Checked after the predicate, so even a tiny limit gives it one try, and a condition that
    // already holds returns without sleeping.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A sleeping process whose program file has the given name.
std::unique_ptr<platform::ChildProcess> Sleeper(const fs::path& program) {
  fs::create_directories(program.parent_path());
  // Copying the real sleep under another name gives a live process whose executable has the name
  // the test needs; the code under test tells instances apart by that name.
  fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
  platform::BackgroundOptions options;
  options.program = program;
  // A thousand seconds, far longer than the test, so the process doesn't end by itself and pass
  // for one that was stopped.
  options.args = {"1000"};
  auto child = platform::StartBackground(options);
  // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used here. Failure
  // is passed on as a null pointer, which the caller checks.
  EXPECT_TRUE(child) << child.error();
  return child ? std::move(*child) : nullptr;
}

TEST(StopRecordedProcessTest, EndsOnlyAnotherInstanceOfThisSystem) {
  TempDir dir;
  auto ours = Sleeper(dir / "datos" / "nexadel");
  auto unrelated = Sleeper(dir / "otro" / "sleep");
  ASSERT_TRUE(ours && unrelated);
  const fs::path pid_file = dir / "nexadel.pid";
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no file
    bool ended;
  };
  // The order matters: the last row ends the process, so the refusals come before it. Zero and
  // negative ids have to be refused because kill treats them as process groups. 999999999 is above
  // the highest id Linux hands out. The last row also shows that blanks around the number are
  // accepted.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false},
      {"text", "nexadel", false},
      {"negative", "-5", false},
      {"zero", "0", false},
      {"own id", std::to_string(::getpid()), false},
      {"an unrelated program that reused the id", std::to_string(unrelated->Pid()) + "\n", false},
      {"gone", "999999999", false},
      {"another instance", " " + std::to_string(ours->Pid()) + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case wrote, so that "no file" really means none.
    fs::remove(pid_file);
    if (c.content) WriteTestFile(pid_file, *c.content);
    // The test passes its own id as the one to spare. Without that rule the "own id" row would end
    // the test program itself.
    EXPECT_EQ(detail::StopRecordedProcess(pid_file, ::getpid(), 2s), c.ended);
  }
  EXPECT_EQ(ours->Wait(), -1);  // ended by a signal
  // Its id was in the file for one of the cases, so still running here shows that a number alone
  // is not enough to end a process.
  EXPECT_TRUE(unrelated->Running());
  // Otherwise it would sleep on after the test. The Wait that follows collects the ended child.
  unrelated->Kill();
  unrelated->Wait();
}

// An installation in this process, of a program that starts and ends at once, with
// no user service manager to answer.
class InstallStepsTest : public ::testing::Test {
 protected:
  // The members below are already built when this body runs, so the paths and the fake server's
  // port can be used here.
  InstallStepsTest() {
    WriteTestFile(program_, "#!/bin/sh\nexit 0\n");
    fs::permissions(program_, fs::perms(0755));
    WriteTestFile(package_ / "mi-script/manifest.json", "{}");
    fs::create_directories(data_);
    config_.DataDirectory = data_;
    // The health check goes to the fake server, which answers 503. The installed script exits at
    // once, so it can't answer in its place.
    config_.Port = instance_.port();
    options_.executable = program_;
    options_.package_library = package_;
    // Every wait for health here is bound to fail, so a short deadline keeps the test quick.
    options_.health_deadline = 1s;
  }

  // Reads the members at the time of the call, so a test can change the settings, environment or
  // data folder first.
  Result<void> Run() { return Install(config_, out_, err_, options_); }

  // The order of the members matters: the paths, servers and environment values below are built
  // from dir_, and since destruction runs backwards the folder outlives them all.
  TempDir dir_;
  fs::path program_ = dir_ / "descarga" / "nexadel";
  fs::path package_ = dir_ / "descarga" / "library";
  fs::path data_ = dir_ / "datos";
  PythonServer instance_{kFixtures / "health_server.py", dir_.path(), {"503", "{}"}};
  UpdateServer releases_{dir_.path()};
  ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  // Nothing in the fixture creates this folder, so no user service manager can be reached through
  // it.
  ScopedEnv no_runtime_{"XDG_RUNTIME_DIR", (dir_ / "sin-runtime").c_str()};
  // Points the download at the local fake server, so the installation doesn't depend on the
  // network. The tests expect this step to fail with a warning.
  ScopedEnv cbm_{"NEXADEL_CBM_RELEASE_URL", (releases_.base_url() + "sin-cbm").c_str()};
  ScopedEnv user_{"TORVANEL_USER_ID", nullptr};
  config::AppConfig config_;
  Options options_;
  std::ostringstream out_, err_;
  CapturedLog log_;
};

TEST_F(InstallStepsTest, AnInstanceThatNeverAnswersPointsAtTheLog) {
  const auto installed = Run();
  ASSERT_FALSE(installed);
  // The returned error adds where to look, the path of the log. The logged line checked at the end
  // stops before that hint.
  EXPECT_EQ(installed.error().text(), "el MCP no respondió en el puerto " + std::to_string(instance_.port()) +
                                          ": health 503 Service Unavailable. Revisa " +
                                          (data_ / "nexadel.log").string());
  // A failed health wait undoes nothing: the program, the library and the port file stay in the
  // data folder.
  EXPECT_EQ(ReadTestFile(data_ / "nexadel"), ReadTestFile(program_));
  EXPECT_EQ(ReadTestFile(data_ / "library/mi-script/manifest.json"), "{}");
  EXPECT_EQ(ReadTestFile(data_ / "port"), std::to_string(instance_.port()));
  // A failure of this component is a warning on the error stream, and the installation goes on to
  // the health wait.
  EXPECT_TRUE(err_.str().starts_with("codebase memory no quedó instalado: ")) << err_.str();
  EXPECT_EQ(out_.str(), "");
  const auto lines = log_.Lines();
  // front and back need at least one line, so an empty log has to stop the test here.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "instalar nexadel antes");
  EXPECT_EQ(lines.back(), "instalar nexadel despues error=el MCP no respondió en el puerto " +
                              std::to_string(instance_.port()) + ": health 503 Service Unavailable");
}

TEST_F(InstallStepsTest, AnInvalidTunnelAddressStopsBeforeThePort) {
  // Declared in the test body, these end before the fixture's own settings, user_ among them, so
  // the changes unwind in the reverse of the order they were made.
  ScopedEnv user("TORVANEL_USER_ID", "usuario-1");
  ScopedEnv url("TORVANEL_PUBLIC_URL", "https://otro.example/d/x/mcp");
  ScopedEnv token("TORVANEL_DEVICE_TOKEN", "secreto");
  ScopedEnv nonce("TORVANEL_REGISTRATION_NONCE", "n-1");
  // A known old value, so that an overwritten port file would show.
  WriteTestFile(data_ / "port", "9999");

  const auto installed = Run();

  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "url del tunel invalida");
  // The two checks here mark where it stopped: the library was already copied, but the port file
  // still holds 9999.
  EXPECT_EQ(ReadTestFile(data_ / "library/mi-script/manifest.json"), "{}");
  EXPECT_EQ(ReadTestFile(data_ / "port"), "9999");
  EXPECT_FALSE(fs::exists(data_ / "device.json"));
  // No request at all reached the fake server, so the stop also came before any download.
  EXPECT_TRUE(releases_.Requests().empty());
  EXPECT_EQ(log_.Lines().back(), "instalar nexadel despues error=url del tunel invalida");
}

// The real program installing itself into a fresh data folder.
class InstallProgramTest : public ::testing::Test {
 protected:
  // Builds a package with one file that should be installed and four things that should not:
  // node_modules, .git, dist and a symbolic link.
  InstallProgramTest() {
    fs::create_directories(home_);
    fs::create_directories(package_);
    WriteTestFile(package_ / "library/propio/manifest.json", R"({"name":"propio"})");
    WriteTestFile(package_ / "library/propio/node_modules/x.js", "x");
    WriteTestFile(package_ / "library/.git/HEAD", "x");
    WriteTestFile(package_ / "library/propio/dist/y.js", "y");
    fs::create_symlink("/etc/hostname", package_ / "library/propio/enlace");
  }
  // Runs before the members are destroyed, so the data folder and its pid file are still there to
  // read.
  ~InstallProgramTest() override {
    // The instance was started detached: end it by its pid file.
    std::ifstream pid_file(data_ / "nexadel.pid");
    int pid = 0;
    // With no readable file the extraction fails and nothing is signalled. The check for a
    // positive id also matters, as kill with 0 or a negative number would reach a whole process
    // group.
    if (pid_file >> pid && pid > 0) {
      ::kill(pid, SIGTERM);
      // Waits for the process to go, so that it isn't still writing in the folder when dir_ is
      // removed.
      Eventually([pid] { return !platform::ProcessRunning(pid); }, 20s);
    }
  }

  // Runs the real program's install command and waits for it to end. The working directory is the
  // one thing here that tells it where the package is.
  platform::ProcessResult RunInstall(const fs::path& program, const fs::path& working_directory,
                                     std::vector<std::pair<std::string, std::string>> extra = {}) {
    platform::ProcessOptions options;
    options.program = program;
    options.args = {"install"};
    options.working_directory = working_directory;
    // Home, data folder, port and download addresses all lead to this fixture, so the run stays
    // away from the user's own installation.
    options.environment = {{"HOME", home_.string()},
                           {"XDG_RUNTIME_DIR", (dir_ / "sin-runtime").string()},
                           {"DBUS_SESSION_BUS_ADDRESS", ""},
                           {"NEXADEL_DATA_DIR", data_.string()},
                           {"NEXADEL_PORT", std::to_string(port_)},
                           {"NEXADEL_CBM_BINARY", ""},
                           {"NEXADEL_CBM_RELEASE_URL", releases_.base_url() + "sin-cbm"},
                           {"NEXADEL_FRP_RELEASE_URL", releases_.base_url() + "sin-frp"},
                           {"NEXADEL_UPDATE_BASE_URL", releases_.base_url()}};
    // Appended after the defaults; the first installation uses it for the tunnel's values and the
    // second passes none.
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    options.timeout = 60s;
    auto run = platform::RunProcess(options);
    EXPECT_TRUE(run) << run.error();
    return run ? *run : platform::ProcessResult{};
  }

  // Reads the file anew on each call, so the answer changes once a new instance has recorded
  // itself.
  int RecordedPid() const { return testing::ReadPidFile(data_ / "nexadel.pid"); }

  TempDir dir_;
  fs::path home_ = dir_ / "casa";
  fs::path package_ = dir_ / "paquete";
  fs::path data_ = dir_ / "datos";
  // Chosen once and used by both installations, so the second instance needs the port that the
  // first one held.
  int port_ = testing::FreeLoopbackPort();
  UpdateServer releases_{dir_.path()};
};

TEST_F(InstallProgramTest, InstallsStartsAndReinstallsFromTheInstalledCopy) {
  const std::string device = "equipo-9";
  // Built from the host in the build settings, since the steps test shows the same form of address
  // refused with another host.
  const std::string public_url = "https://" + std::string(settings::kTunnelHost) + "/d/" + device + "/mcp";
  const auto first = RunInstall(NEXADEL_PROGRAM, package_,
                                {{"TORVANEL_USER_ID", "usuario-9"},
                                 {"TORVANEL_PUBLIC_URL", public_url},
                                 {"TORVANEL_DEVICE_TOKEN", "token-9"},
                                 {"TORVANEL_REGISTRATION_NONCE", "nonce-9"}});
  ASSERT_TRUE(first.success()) << first.stdout_data << first.stderr_data;

  const std::string mcp = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
  // Only the two ends of the output are compared, as the count and status in the scripts line
  // between them may vary.
  const std::string tail = "Nexadel en ejecución: " + mcp +
                           "\nPara conectar esta computadora con tu cuenta de Torvanel ejecuta: nexadel login\n"
                           "Librería: " +
                           (data_ / "library").string() + "\nLog: " + (data_ / "nexadel.log").string() + "\n";
  EXPECT_TRUE(first.stdout_data.starts_with("Scripts: ")) << first.stdout_data;
  EXPECT_TRUE(first.stdout_data.ends_with(tail)) << first.stdout_data;
  // Both warnings come with a successful exit: a missing component or no start at login doesn't
  // fail the installation.
  EXPECT_NE(first.stderr_data.find("codebase memory no quedó instalado: "), std::string::npos) << first.stderr_data;
  EXPECT_NE(first.stderr_data.find("no se iniciará solo al iniciar sesión"), std::string::npos) << first.stderr_data;

  EXPECT_EQ(ReadTestFile(data_ / "nexadel"), ReadTestFile(NEXADEL_PROGRAM));
  EXPECT_EQ(fs::status(data_ / "nexadel").permissions(), fs::perms(0755));
  EXPECT_EQ(ReadTestFile(data_ / "library/propio/manifest.json"), R"({"name":"propio"})");
  for (const char* skipped :
       {"library/propio/node_modules", "library/.git", "library/propio/dist", "library/propio/enlace"}) {
    // symlink_status looks at the entry itself. Plain exists would follow a link and miss one
    // whose target is absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / skipped))) << skipped;
  }
  EXPECT_EQ(ReadTestFile(data_ / "port"), std::to_string(port_));
  const auto record = ParseJson(ReadTestFile(data_ / "device.json"));
  ASSERT_TRUE(record);
  // The id is the part of the address between "/d/" and "/mcp".
  EXPECT_EQ((*record)["devicePublicId"], device);
  const int first_instance = RecordedPid();
  // Has to hold before the id is used, because zero or less doesn't name a process.
  ASSERT_GT(first_instance, 0);
  EXPECT_TRUE(platform::ProcessRunning(first_instance));
  EXPECT_NE(ReadTestFile(data_ / "nexadel.log").find("escuchando " + mcp), std::string::npos);

  // From the installed copy: nothing to copy, the instance is started again.
  WriteTestFile(data_ / "library/propio/manifest.json", R"({"name":"cambiado"})");
  // Taken before the second run; an equal time afterwards shows that the program file was not
  // written again. The edited manifest does the same for the library.
  const auto installed_time = fs::last_write_time(data_ / "nexadel");
  const auto again = RunInstall(data_ / "nexadel", data_);
  ASSERT_TRUE(again.success()) << again.stdout_data << again.stderr_data;
  EXPECT_TRUE(again.stdout_data.ends_with(tail)) << again.stdout_data;
  EXPECT_EQ(fs::last_write_time(data_ / "nexadel"), installed_time);
  EXPECT_EQ(ReadTestFile(data_ / "library/propio/manifest.json"), R"({"name":"cambiado"})");
  // Polled, because the old process may need a moment to disappear after the installer returns.
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessRunning(first_instance); }));
  const int second_instance = RecordedPid();
  // The pid file now names the new instance, which is also the one the fixture's destructor will
  // end.
  EXPECT_NE(second_instance, first_instance);
  EXPECT_TRUE(platform::ProcessRunning(second_instance));
}

}  // namespace
}  // namespace nexadel::install
