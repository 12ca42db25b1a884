// Runs of real Python scripts, as the scheduler starts them.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::CapturedLog;
using testing::ReadTestFile;
using testing::RealPythonFirstOnPath;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteTestFile;

// A fixed moment handed to the runs in place of the real clock, so startedAt can be compared
// exactly, down to its 12 seconds.
const Clock::WallTime kTick = sys_days{year{2026} / 3 / 5} + hours(7) + minutes(30) + seconds(12);

// Gives a test an automations folder in which it places scripts, runs them through ExecuteJob or
// RunTasks, and then reads the log that a run leaves beside its script as name.runs.jsonl.
class JobRunTest : public ::testing::Test {
 protected:
  JobRunTest() { fs::create_directories(folder); }

  // Writes only the script; the job's definition is returned in memory and never reaches the disk.
  // That is enough for ExecuteJob and RunTasks::Start, which are handed the job, but not for
  // RunDue.
  JobFile Job(const std::string& name, const std::string& source, Json arguments = nullptr) {
    WriteTestFile(folder / (name + ".py"), source);
    return JobFile{.Name = name, .Cron = "* * * * *", .Status = "active", .Arguments = std::move(arguments)};
  }

  std::vector<std::string> LogLines(const std::string& name) const {
    const fs::path path = folder / (name + ".runs.jsonl");
    // No log file means that no run was recorded, which is reported as an empty list and not as an
    // error.
    if (!fs::exists(path)) return {};
    std::vector<std::string> lines;
    const std::string text = ReadTestFile(path);
    // Takes the text up to a newline and resumes one character after it: "a\nb\n" gives "a" and
    // "b", with no empty entry at the end.
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  Json OnlyRecord(const std::string& name) const {
    const auto lines = LogLines(name);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and cannot
    // be used in a function that returns one. The next line therefore has to handle an empty log
    // itself.
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? Json() : Json::parse(lines.front());
  }

  RealPythonFirstOnPath python;
  ScopedEnv tz{"TZ", "UTC0"};
  TempDir data;
  // Built from data, so it must stay declared after it.
  fs::path folder = data / "automations";
};

TEST_F(JobRunTest, ASuccessfulRunRecordsWhatTheScriptPrintedFromItsArguments) {
  // The keys are given as b, a but arrive at the script as a, b, because the JSON object keeps
  // them sorted. The output ends in the single newline that print adds, so the arguments come in
  // without one of their own.
  const auto job = Job("eco", "import sys\nprint('recibido:', sys.stdin.read())\n", Json{{"b", 1}, {"a", "x"}});
  CapturedLog log;
  ExecuteJob(folder, job, kTick, RunSettings{});
  // Compares the raw bytes, which fixes the order of the keys and the newline that ends the
  // record, both invisible once the line is parsed.
  EXPECT_EQ(ReadTestFile(folder / "eco.runs.jsonl"),
            R"({"error":"","exitCode":0,"ok":true,"output":"recibido: {\"a\":\"x\",\"b\":1}\n",)"
            R"("startedAt":"2026-03-05T07:30:12Z"})"
            "\n");
  // The mask drops bits beyond the ordinary read, write and execute permissions before comparing.
  EXPECT_EQ(fs::status(folder / "eco.runs.jsonl").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(JobRunTest, AFailingExitIsRecordedWithBothStreamsInTheOrderWrittenAndLogged) {
  // Each write is flushed at once; Python buffers output that goes to a pipe, and without the
  // flushes the lines could arrive in another order than they were written.
  const auto job = Job("mixta",
                       "import sys\n"
                       "print('uno', flush=True)\n"
                       "sys.stderr.write('dos\\n'); sys.stderr.flush()\n"
                       "print('tres', flush=True)\n"
                       "sys.exit(2)\n");
  CapturedLog log;
  ExecuteJob(folder, job, kTick, RunSettings{});
  // The second run must add a line and leave the first one untouched.
  ExecuteJob(folder, job, kTick + minutes(1), RunSettings{});
  const auto lines = LogLines("mixta");
  ASSERT_EQ(lines.size(), 2u);
  // The script exits with 2, yet exitCode holds 1; the real status appears only in the error text.
  EXPECT_EQ(lines[0], R"({"error":"exit status 2","exitCode":1,"ok":false,"output":"uno\ndos\ntres\n",)"
                      R"("startedAt":"2026-03-05T07:30:12Z"})");
  EXPECT_EQ(Json::parse(lines[1]).at("startedAt"), "2026-03-05T07:31:12Z");
  EXPECT_THAT(log.Lines(), ElementsAre("automatizacion mixta: exit status 2", "automatizacion mixta: exit status 2"));
}

TEST_F(JobRunTest, AMissingScriptIsAFailedRun) {
  // No script is written for this job. The interpreter still starts, fails to open the file, names
  // it on stderr and exits with 2, so this is recorded like an ordinary failing run.
  const JobFile job{.Name = "no_esta", .Cron = "* * * * *", .Status = "active"};
  CapturedLog log;
  ExecuteJob(folder, job, kTick, RunSettings{});
  const Json record = OnlyRecord("no_esta");
  EXPECT_EQ(record.at("ok"), false);
  EXPECT_EQ(record.at("exitCode"), 1);
  EXPECT_EQ(record.at("error"), "exit status 2");
  EXPECT_THAT(record.at("output").get<std::string>(), HasSubstr("no_esta.py"));
  EXPECT_THAT(log.Lines(), ElementsAre("automatizacion no_esta: exit status 2"));
}

TEST_F(JobRunTest, WithoutPythonOnTheSearchPathTheRunFailsWithTheReason) {
  const auto job = Job("sin_python", "print(1)\n");
  TempDir empty;
  // Replaces the whole search path with an empty folder, overriding the interpreter that the
  // fixture put there. Declared after the folder, so it is undone before the folder goes away.
  ScopedEnv path("PATH", empty.path().c_str());
  CapturedLog log;
  ExecuteJob(folder, job, kTick, RunSettings{});
  // No process was started, but the run still leaves a complete record, with exitCode 1 and empty
  // output.
  EXPECT_EQ(OnlyRecord("sin_python"), (Json{{"error", "no está el intérprete python3"},
                                            {"exitCode", 1},
                                            {"ok", false},
                                            {"output", ""},
                                            {"startedAt", "2026-03-05T07:30:12Z"}}));
  EXPECT_THAT(log.Lines(), ElementsAre("automatizacion sin_python: no está el intérprete python3"));
}

TEST_F(JobRunTest, OutputIsKeptUpToItsLimitWithoutSplittingACharacterWhileTheScriptRunsToItsEnd) {
  // 999,999 bytes, then a two-byte character across the limit, then much more.
  const auto cut = Job("mucha_salida",
                       "import sys\n"
                       "out = sys.stdout.buffer\n"
                       "out.write(b'a' * 999999 + 'é'.encode())\n"
                       "for _ in range(40): out.write(b'b' * 100000)\n"
                       "out.flush()\n"
                       "open(sys.argv[0] + '.fin', 'w').write('1')\n");
  // Exactly 1,000,000 bytes, the largest output that is kept whole and without the notice of a
  // cut.
  const auto whole = Job("justa", "import sys\nsys.stdout.buffer.write(b'c' * 1000000)\n");
  ExecuteJob(folder, cut, kTick, RunSettings{});
  ExecuteJob(folder, whole, kTick, RunSettings{});
  const Json cut_record = OnlyRecord("mucha_salida");
  EXPECT_EQ(cut_record.at("ok"), true);
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing a string of a million
  // characters.
  EXPECT_TRUE(cut_record.at("output") == std::string(999999, 'a') + "\n[salida recortada]");
  EXPECT_TRUE(fs::exists(folder / "mucha_salida.py.fin"));
  const Json whole_record = OnlyRecord("justa");
  EXPECT_EQ(whole_record.at("ok"), true);
  EXPECT_TRUE(whole_record.at("output") == std::string(1000000, 'c'));
}

TEST_F(JobRunTest, TwoJobsDueInTheSameMinuteRunAtTheSameTime) {
  // Each one marks its start and waits for the other's mark: both pass only when run in parallel.
  for (const auto& [me, other] : {std::pair{"uno", "dos"}, std::pair{"dos", "uno"}}) {
    // If the jobs ran one after the other, the first would wait out its 30 seconds and exit with
    // 3, giving a failed record instead of a hang.
    WriteTestFile(folder / (std::string(me) + ".py"),
                  "import os, sys, time\n"
                  "folder = os.path.dirname(os.path.abspath(sys.argv[0]))\n"
                  "open(os.path.join(folder, '" +
                      std::string(me) +
                      ".started'), 'w').close()\n"
                      "deadline = time.monotonic() + 30\n"
                      "while not os.path.exists(os.path.join(folder, '" +
                      std::string(other) +
                      ".started')):\n"
                      "    if time.monotonic() > deadline: sys.exit(3)\n"
                      "    time.sleep(0.01)\n"
                      "print('juntos')\n");
    // RunDue is not handed the jobs, so their definitions must be on disk. The expression is due
    // at kTick, 07:30 with TZ at UTC.
    WriteTestFile(folder / (std::string(me) + ".json"),
                  Json{{"name", me}, {"cron", "30 7 * * *"}, {"status", "active"}}.dump());
  }
  {
    RunTasks runs;
    // Takes the data folder, not the automations folder below it, and hands the started runs to
    // the RunTasks object; the records are complete only after Wait.
    RunDue(data.path(), kTick, runs);
    runs.Wait();
  }
  for (const auto& name : {"uno", "dos"}) {
    const Json record = OnlyRecord(name);
    EXPECT_EQ(record.at("ok"), true) << name << ": " << record;
    EXPECT_EQ(record.at("output"), "juntos\n");
  }
}

TEST_F(JobRunTest, RunsStillGoingWhenTheSchedulerStopsAreEndedAndRecorded) {
  // The text is flushed before the mark is made, so once the mark exists the output is already on
  // its way and must appear in the record. The sleep of 60 seconds is longer than the test allows,
  // so the script cannot end by itself in time.
  const auto job = Job("larga",
                       "import sys, time\n"
                       "print('empezó', flush=True)\n"
                       "open(sys.argv[0] + '.started', 'w').close()\n"
                       "time.sleep(60)\n");
  CapturedLog log;
  const auto start = steady_clock::now();
  {
    RunTasks runs;
    runs.Start(folder, job, kTick);
    // Stopping before the script has started would test something else, so this waits for its
    // mark, for 30 seconds at most.
    while (!fs::exists(folder / "larga.py.started") && steady_clock::now() - start < 30s) {
      std::this_thread::sleep_for(10ms);
    }
    // The record is read right after this block, so the stopped run must have been written to the
    // log by the time this returns.
    runs.StopAndWait();
  }
  // Staying below 30 seconds shows that the script was ended and its 60 second sleep was not
  // waited for.
  EXPECT_LT(steady_clock::now() - start, 30s);
  const Json record = OnlyRecord("larga");
  EXPECT_EQ(record.at("ok"), false);
  EXPECT_EQ(record.at("error"), "detenida: el programa se cierra");
  EXPECT_EQ(record.at("output"), "empezó\n");
  EXPECT_THAT(log.Lines(), ElementsAre("automatizacion larga: detenida: el programa se cierra"));
}

}  // namespace
}  // namespace nexadel::automation
