/*
 * Runs a real Python job under a two second limit and checks that the timeout ends both the script
 * and the process it started, and that the run is logged as failed. The script prints its child's
 * pid before it sleeps, so the pid comes back through the output kept in the run log.
 * WaitUntilGone then polls ProcessGone with that pid.
 */
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "automation/scheduler.h"
#include "catalog/captured_log.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace nexadel::automation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;
using testing::CapturedLog;
using testing::ReadTestFile;
using testing::RealPythonFirstOnPath;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteTestFile;

// True when no such process exists, or only its zombie is left (the container's
// first process may not reap orphans).
bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is the anchor. In "42 (python3) Z 1" it is at index 11 and the state letter at 13. An
  // empty line, from a process that vanished after the kill, gives false and the next poll settles
  // it.
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'Z';
}

bool WaitUntilGone(pid_t pid) {
  // 500 tries 10 ms apart give the process about five seconds to go.
  for (int i = 0; i < 500; ++i) {
    if (ProcessGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(JobTimeLimitTest, ARunPastTheLimitIsKilledWithTheProcessesItStartedAndRecordedAsFailed) {
  RealPythonFirstOnPath python;
  ScopedEnv tz("TZ", "UTC0");
  TempDir data;
  const fs::path folder = data / "automations";
  // Without flush=True the pid could still sit in Python's buffer when the script is killed, and
  // the output would be empty.
  WriteTestFile(folder / "dormilona.py",
                "import subprocess, sys, time\n"
                "child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'])\n"
                "print(child.pid, flush=True)\n"
                "time.sleep(60)\n");
  const JobFile job{.Name = "dormilona", .Cron = "* * * * *", .Status = "active"};
  CapturedLog log;
  // The start time is passed in, so startedAt is fixed although the time limit runs in real time.
  ExecuteJob(folder, job, sys_days{year{2026} / 3 / 5} + hours(7) + minutes(30),
             RunSettings{.time_limit = milliseconds(2000)});
  const std::string line = ReadTestFile(folder / "dormilona.runs.jsonl");
  ASSERT_FALSE(line.empty());
  const Json record = Json::parse(line);
  EXPECT_EQ(record.at("ok"), false);
  EXPECT_EQ(record.at("exitCode"), 1);
  EXPECT_EQ(record.at("error"), "tiempo agotado tras 2 s");
  EXPECT_EQ(record.at("startedAt"), "2026-03-05T07:30:00Z");
  EXPECT_THAT(log.Lines(), ElementsAre("automatizacion dormilona: tiempo agotado tras 2 s"));
  const std::string output = record.at("output");
  ASSERT_FALSE(output.empty()) << "the script did not start within the limit";
  // stoi reads the leading digits and stops at the newline that print added.
  const pid_t child = std::stoi(output);
  EXPECT_TRUE(WaitUntilGone(child)) << "the script's child " << child << " survived";
}

}  // namespace
}  // namespace nexadel::automation
