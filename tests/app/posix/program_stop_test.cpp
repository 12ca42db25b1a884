// The program asked to end while a tool call runs: the script's process tree ends
// with it, and the program still ends by the signal that asked.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace nexadel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteTestFile;

// True when no such process exists, or only its zombie is left.
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'Z';
}

TEST(ProgramStopTest, EndingSignalKillsTheRunningScriptTreeFirst) {
  TempDir dir;
  // Starts a helper, writes "<helper pid> <program pid>" (whole, then renamed) and waits.
  WriteTestFile(dir / "library/espera/manifest.json", R"({"name":"espera","language":"python","entry":"espera.py"})");
  WriteTestFile(dir / "library/espera/espera.py",
                "import os, subprocess, time\n"
                "helper = subprocess.Popen(['sleep', '300'])\n"
                "open('pids.tmp', 'w').write('%d %d' % (helper.pid, os.getppid()))\n"
                "os.rename('pids.tmp', 'pids')\n"
                "time.sleep(300)\n");
  platform::ProcessOptions options;
  options.program = NEXADEL_PROGRAM;
  options.args = {"stdio"};
  options.timeout = std::chrono::seconds(60);  // a safety net should the signal never come
  options.environment = {{"NEXADEL_DATA_DIR", (dir / "data").string()},
                         {"NEXADEL_LIBRARY", (dir / "library").string()},
                         {"NEXADEL_CBM_BINARY", ""}};
  options.stdin_data =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute","arguments":{"script":"espera"}}})"
      "\n";
  Result<platform::ProcessResult> run;
  std::thread program([&] { run = platform::RunProcess(options); });

  const fs::path pids = dir / "library/espera/pids";
  for (int i = 0; i < 3000 && !fs::exists(pids); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t helper = 0, nexadel = 0;
  std::ifstream(pids) >> helper >> nexadel;
  if (nexadel > 0) ::kill(nexadel, SIGTERM);
  program.join();

  ASSERT_GT(helper, 0) << "the script never started";
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status_text(), "signal: terminated");
  EXPECT_EQ(run->stdout_data, "") << "no reply is written for the call cut short";
  bool gone = false;
  for (int i = 0; i < 500 && !(gone = ProcessGone(helper)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone) << "helper " << helper << " outlived the program";
}

}  // namespace
}  // namespace nexadel
