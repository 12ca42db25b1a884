// The scheduler on the real clock with jobs made and read by the library's automation scripts.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "automation/scheduler.h"
#include "catalog/script_catalog.h"
#include "executor/script_executor.h"
#include "platform/local_time.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace nexadel::automation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::RealPythonFirstOnPath;
using testing::ScopedEnv;
using testing::TempDir;

// Each test works in its own data folder holding a copy of the real library, with NEXADEL_DATA_DIR
// set to that folder while the scripts run.
class LibraryAutomationTest : public ::testing::Test {
 protected:
  // The members are all built before this body runs, so the data folder already exists and catalog
  // only replaces its empty default.
  LibraryAutomationTest() {
    fs::copy(fs::path(NEXADEL_SOURCE_DIR) / "library", data / "library", fs::copy_options::recursive);
    catalog = catalog::Load(data / "library");
  }

  // The script's result member, after checking that the executor ran it well.
  Json Result(const std::string& script, const Json& arguments) {
    const auto* record = catalog.Find(script);
    EXPECT_NE(record, nullptr) << script;
    // EXPECT_NE does not end the function, so this return is what keeps a missing script from
    // being dereferenced below.
    if (record == nullptr) return Json();
    const Json reply = executor::ScriptExecutor().Run(arguments, *record);
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    const Json result = reply.value("result", Json());
    // There are two ok flags: the one above is the executor's for the run, this one is the
    // script's own in its result.
    EXPECT_EQ(result.value("ok", false), true) << result;
    return result;
  }

  // Lets a run that starts now finish inside the current minute.
  static void AvoidTheEndOfTheMinute() {
    // From second 50 on it sleeps into second 1 of the next minute: at second 55, 61 - 55 = 6
    // seconds.
    const int second = platform::ToLocalTime(system_clock::now()).second;
    if (second >= 50) std::this_thread::sleep_for(seconds(61 - second));
  }

  RealPythonFirstOnPath python;
  TempDir data;
  // Must stay below data: members are built in order of declaration, and this initializer reads
  // data.path().
  ScopedEnv data_dir{"NEXADEL_DATA_DIR", data.path().c_str()};
  catalog::ScriptCatalog catalog;
};

TEST_F(LibraryAutomationTest, AJobSavedByTheSaveScriptRunsOnceAndShowsInItsRunsThenStaysPaused) {
  AvoidTheEndOfTheMinute();
  Result("automation_save", {{"name", "saludo"},
                             {"cron", "* * * * *"},
                             {"source", "import json, sys\nargs = json.load(sys.stdin)\nprint('hola', args['quien'])"},
                             {"arguments", {{"quien", "mundo"}}}});
  const fs::path run_log = data / "automations/saludo.runs.jsonl";
  {
    // The inner block destroys the watcher before the run log is read and before RunDue is called
    // by hand.
    Watcher watcher = Watch(data.path(), WatchOptions{.interval = 100ms});
    const auto start = steady_clock::now();
    while (!fs::exists(run_log) && steady_clock::now() - start < 30s) std::this_thread::sleep_for(20ms);
    // A few more passes of the same minute start nothing more.
    std::this_thread::sleep_for(500ms);
    Result("automation_status", {{"name", "saludo"}, {"status", "paused"}});
  }
  const Json runs = Result("automation_runs", {{"name", "saludo"}});
  ASSERT_EQ(runs.at("runs").size(), 1u) << runs;
  const Json& run = runs.at("runs")[0];
  EXPECT_EQ(run.at("ok"), true);
  EXPECT_EQ(run.at("exitCode"), 0);
  EXPECT_EQ(run.at("error"), "");
  EXPECT_EQ(run.at("output"), "hola mundo\n");

  const Json jobs = Result("automation_list", Json::object()).at("jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].at("status"), "paused");
  // The first 16 characters of a start time reach to its minutes: "2026-03-05T07:30:20Z" gives
  // "2026-03-05T07:30", the form of lastRunAt.
  EXPECT_EQ(jobs[0].at("lastRunAt"), run.at("startedAt").get<std::string>().substr(0, 16));

  // Paused by the library: later minutes start nothing.
  RunTasks runs_later;
  // One minute on, five stars match and lastRunAt differs, so the paused status is all that can
  // hold the job back.
  RunDue(data.path(), system_clock::now() + minutes(1), runs_later);
  runs_later.Wait();
  EXPECT_EQ(Result("automation_runs", {{"name", "saludo"}}).at("runs").size(), 1u);
}

}  // namespace
}  // namespace nexadel::automation
