/*
 * Checks which job records a scheduler pass starts, what it writes back to the record and the run
 * log, and how it notices that a record changed. Most tests write records into a temporary folder,
 * call Pass with a chosen time and then look at the launcher's calls, the record's bytes or the
 * logged start times. The launcher only records calls and starts no process, so a job's script
 * need not exist. The fixture's cache lives through all the passes of one test, which the tests on
 * changed records depend on. One test drives the whole watcher with a simulated clock, and the
 * JobTextTest cases check the text functions alone.
 */
#include "automation/scheduler.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/captured_log.h"
#include "support/temp_dir.h"

namespace nexadel::automation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::CapturedLog;
using testing::ReadTestFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteTestFile;

// Records what would run and answers as a script that printed one line and ended well.
class RecordingLauncher final : public platform::ProcessLauncher {
 public:
  struct Call {
    std::string script;
    std::string stdin_data;
  };

  Result<platform::ProcessResult> Run(const platform::ProcessOptions& options) override {
    // The watcher test reads the calls while the watcher is still running, so each access to the
    // list takes the lock.
    std::lock_guard lock(mutex_);
    // The first argument is the script's path. Missing standard input is recorded as an empty
    // string, which stays distinct from the text "null".
    calls_.push_back({options.args.empty() ? "" : options.args.front(), options.stdin_data.value_or("")});
    platform::ProcessResult result;
    result.exit_code = 0;
    result.stdout_data = "hecho\n";
    return result;
  }
  Result<std::unique_ptr<platform::ChildProcess>> Start(const platform::BackgroundOptions&) override {
    return Fail(ErrorKind::kInternal, "not used");
  }

  std::vector<Call> Calls() const {
    // Hands out a copy made under the lock, so callers can loop over it after the lock is
    // released.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> Scripts() const {
    std::vector<std::string> scripts;
    for (const auto& call : Calls()) scripts.push_back(fs::path(call.script).filename().string());
    // Sorted by file name, so that the tests do not depend on the order in which the runs of a
    // pass start.
    std::sort(scripts.begin(), scripts.end());
    return scripts;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

Clock::WallTime At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  // Gives a UTC time, which is also the local time under the fixture's UTC0 zone.
  return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) + seconds(s);
}

std::string ActiveJob(const std::string& name, const std::string& cron, const std::string& extra = "") {
  // The extra text lands right after the arguments value, so it has to begin with its own comma,
  // as in ",\n  \"lastRunAt\": ...".
  return "{\n  \"name\": \"" + name + "\",\n  \"cron\": \"" + cron + "\",\n  \"status\": \"active\",\n" +
         "  \"arguments\": {}" + extra + "\n}\n";
}

class SchedulerTest : public ::testing::Test {
 protected:
  // The folder is created here because the temporary directory starts without it; the test for a
  // missing folder removes it again.
  SchedulerTest() { fs::create_directories(folder); }

  void WriteJob(const std::string& file_name, const std::string& bytes) { WriteTestFile(folder / file_name, bytes); }
  std::string Job(const std::string& file_name) const { return ReadTestFile(folder / file_name); }

  // One pass at `tick`, then the runs it started are waited for. The passes share
  // what they read, as the watcher's do.
  void Pass(Clock::WallTime tick) {
    // The run settings replace the real launcher with the recording one. Each pass gets its own
    // RunTasks, while the cache is the fixture's.
    RunTasks runs(RunSettings{.launcher = &launcher});
    RunDue(data.path(), tick, runs, cache);
    // Without this wait the checks that follow could read the launcher and the run log before the
    // runs are done.
    runs.Wait();
  }

  // Has to be called after WriteJob, since writing the file sets a new write time.
  void SetWriteTime(const std::string& file_name, fs::file_time_type when) { fs::last_write_time(folder / file_name, when); }

  std::vector<Json> RunLog(const std::string& name) const {
    std::vector<Json> records;
    const fs::path path = folder / (name + ".runs.jsonl");
    // A job that never ran has no log, which counts as an empty list and not as an error.
    if (!fs::exists(path)) return records;
    const std::string text = ReadTestFile(path);
    std::size_t at = 0;
    // Reads one JSON record per line, and each record, the last included, has to end in a newline.
    // With "{}\n{}\n" the newlines are found at 2 and 5, the next starts are 3 and 6, and 6 equals
    // the size, which ends the loop.
    while (at < text.size()) {
      const auto end = text.find('\n', at);
      records.push_back(Json::parse(text.substr(at, end - at)));
      at = end + 1;
    }
    return records;
  }

  std::vector<std::string> StartTimes(const std::string& name) const {
    std::vector<std::string> times;
    for (const auto& record : RunLog(name)) times.push_back(record.at("startedAt"));
    // The times are in one fixed-width format, so sorting them as text puts times of the same zone
    // in order of time.
    std::sort(times.begin(), times.end());
    return times;
  }

  // Fixes the local zone, so that cron fields and the expected texts do not depend on the machine.
  ScopedEnv tz{"TZ", "UTC0"};
  TempDir data;
  // Kept between passes: a record whose stamp has not changed may be answered from here instead of
  // from the file.
  RecordCache cache;
  fs::path folder = data / "automations";
  RecordingLauncher launcher;
};

TEST_F(SchedulerTest, WatchRunsFiveStarsOncePerMinuteAcrossTheThreeTicksOfEachMinuteAndNothingAtStart) {
  WriteJob("cada_minuto.json", ActiveJob("cada_minuto", "* * * * *"));
  SimulatedClock clock(At(2026, 3, 5, 7, 30, 0));
  Watcher watcher = Watch(data.path(), WatchOptions{.clock = &clock, .run = {.launcher = &launcher}});
  // Time may only move once the watcher is asleep on the clock. Advancing before that would shift
  // its first tick away from 07:30:20.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(19s);
  EXPECT_THAT(launcher.Calls(), IsEmpty());
  clock.Advance(1s);                                        // 07:30:20, the first tick
  // Together with the first tick this makes nine ticks over four minutes: 07:30 is first seen at
  // second 20, the later minutes at second 0. The other five ticks fall in minutes that have
  // already had their run.
  for (int tick = 0; tick < 8; ++tick) clock.Advance(20s);  // up to 07:33:00
  // The log and the record are read right after this, so the checks rely on Stop returning only
  // when the started runs have been written.
  watcher.Stop();
  EXPECT_THAT(StartTimes("cada_minuto"), ElementsAre("2026-03-05T07:30:20Z", "2026-03-05T07:31:00Z",
                                                     "2026-03-05T07:32:00Z", "2026-03-05T07:33:00Z"));
  EXPECT_EQ(launcher.Calls().size(), 4u);
  EXPECT_EQ(DecodeJob(Job("cada_minuto.json"))->LastRunAt, "2026-03-05T07:33");
}

TEST_F(SchedulerTest, AJobThatStartedInTheMinuteDoesNotRunAgainInIt) {
  // The stored minute equals that of the first pass, so lastRunAt alone holds back a job whose
  // cron matches.
  const std::string record = ActiveJob("ya_corrio", "* * * * *", ",\n  \"lastRunAt\": \"2026-03-05T07:30\"");
  WriteJob("ya_corrio.json", record);
  Pass(At(2026, 3, 5, 7, 30, 40));
  EXPECT_THAT(launcher.Calls(), IsEmpty());
  // A skipped job's record keeps its exact bytes; it is not even written again in normal form.
  EXPECT_EQ(Job("ya_corrio.json"), record);
  Pass(At(2026, 3, 5, 7, 31, 0));
  EXPECT_EQ(launcher.Calls().size(), 1u);
}

TEST_F(SchedulerTest, TheFirstRunRewritesTheRecordWithItsFiveKeysInOrderAndDropsTheRest) {
  // The keys come in mixed order with two unknown ones, and the nested arguments hold a null, a
  // non-ASCII key and angle brackets, so the rewrite has something to sort, drop and escape.
  WriteJob("orden.json",
           R"({"extra": 1, "lastRunAt": "", "arguments": {"b": 2, "a": {"d": [3, "<x>"], "c": null}, "ñ": "é"},)"
           R"( "status": "active", "cron": "30 7 * * *", "name": "orden", "zz": {"k": true}})");
  Pass(At(2026, 3, 5, 7, 30, 20));
  EXPECT_EQ(Job("orden.json"),
            "{\n"
            "  \"name\": \"orden\",\n"
            "  \"cron\": \"30 7 * * *\",\n"
            "  \"status\": \"active\",\n"
            "  \"arguments\": {\n"
            "    \"a\": {\n"
            "      \"c\": null,\n"
            "      \"d\": [\n"
            "        3,\n"
            "        \"\\u003cx\\u003e\"\n"
            "      ]\n"
            "    },\n"
            "    \"b\": 2,\n"
            "    \"ñ\": \"é\"\n"
            "  },\n"
            "  \"lastRunAt\": \"2026-03-05T07:30\"\n"
            "}\n");
  // The replaced file must end up with mode 0644, whatever mode the scratch file was created with.
  EXPECT_EQ(fs::status(folder / "orden.json").permissions() & fs::perms::all, fs::perms(0644));
  ASSERT_EQ(launcher.Calls().size(), 1u);
  EXPECT_EQ(launcher.Calls()[0].script, (folder / "orden.py").string());
  // The script gets the same arguments in compact form, with keys sorted and "<" and ">" escaped
  // just as in the record, and "ñ" left as it is.
  EXPECT_EQ(launcher.Calls()[0].stdin_data, R"({"a":{"c":null,"d":[3,"\u003cx\u003e"]},"b":2,"ñ":"é"})");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("orden.json", "orden.runs.jsonl"));  // no scratch file left behind
}

TEST_F(SchedulerTest, MissingOrNullArgumentsAreWrittenAndSentAsNull) {
  WriteJob("sin_args.json", R"({"name": "sin_args", "cron": "* * * * *", "status": "active"})");
  WriteJob("args_null.json", R"({"name": "args_null", "cron": "* * * * *", "status": "active", "arguments": null})");
  Pass(At(2026, 3, 5, 7, 30, 0));
  // Both forms must end as the same record, apart from the name: an absent key is written out as
  // an explicit null.
  for (const auto& name : {"sin_args", "args_null"}) {
    EXPECT_EQ(Job(std::string(name) + ".json"),
              "{\n  \"name\": \"" + std::string(name) +
                  "\",\n  \"cron\": \"* * * * *\",\n  \"status\": \"active\",\n"
                  "  \"arguments\": null,\n  \"lastRunAt\": \"2026-03-05T07:30\"\n}\n");
  }
  const auto calls = launcher.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Both inputs are the same text, so the order of the two calls does not matter here.
  EXPECT_EQ(calls[0].stdin_data, "null");
  EXPECT_EQ(calls[1].stdin_data, "null");
}

TEST_F(SchedulerTest, RunLogsFoldersAndOtherFilesAreNeverJobs) {
  // Each file holds a valid active job that is due, so only its file name can keep it from
  // running. "x.runs.json" is the close case: it ends in .json but carries the run log's middle
  // part.
  const std::string job = ActiveJob("x", "* * * * *");
  WriteJob("x.runs.json", job);
  WriteJob("x.runs.jsonl", job);
  WriteJob("x.json.bak", job);
  WriteJob("x.JSON", job);
  WriteJob("x.py", job);
  // A directory can match the name pattern too and must not be read as a record.
  fs::create_directories(folder / "carpeta.json");
  Pass(At(2026, 3, 5, 7, 30, 0));
  EXPECT_THAT(launcher.Calls(), IsEmpty());
  EXPECT_EQ(Job("x.runs.json"), job);
  EXPECT_EQ(Job("x.runs.jsonl"), job);
}

TEST_F(SchedulerTest, APausedJobNeverRunsAndResumesAtItsNextMatchingMinute) {
  const std::string paused = R"({"name": "diario", "cron": "0 8 * * *", "status": "paused", "arguments": {}})";
  WriteJob("diario.json", paused);
  // Both ticks fall in the matching minute 08:00, so the paused status is the only reason not to
  // run.
  Pass(At(2026, 3, 5, 8, 0, 0));
  Pass(At(2026, 3, 5, 8, 0, 20));
  EXPECT_THAT(launcher.Calls(), IsEmpty());
  EXPECT_EQ(Job("diario.json"), paused);
  WriteJob("diario.json", ActiveJob("diario", "0 8 * * *"));  // resumed at 08:00:30
  // The job became active after the ticks of 08:00, and 08:01 does not match "0 8 * * *". The
  // missed minute is not made up for; the next start is 08:00 on the following day.
  Pass(At(2026, 3, 5, 8, 1, 0));
  EXPECT_THAT(launcher.Calls(), IsEmpty());
  Pass(At(2026, 3, 6, 8, 0, 0));
  EXPECT_EQ(launcher.Calls().size(), 1u);
  EXPECT_THAT(StartTimes("diario"), ElementsAre("2026-03-06T08:00:00Z"));
}

TEST_F(SchedulerTest, OnlyTheExactStatusActiveRuns) {
  for (const auto& [file, status] : std::vector<std::pair<std::string, std::string>>{
           {"a", "Active"}, {"b", " active"}, {"c", ""}, {"d", "activo"}}) {
    // Covers another letter case, a leading space, an empty text and a different word. The record
    // "e" below has no status at all.
    WriteJob(file + ".json", R"({"name": ")" + file + R"(", "cron": "* * * * *", "status": ")" + status + "\"}");
  }
  WriteJob("e.json", R"({"name": "e", "cron": "* * * * *"})");
  Pass(At(2026, 3, 5, 7, 30, 0));
  EXPECT_THAT(launcher.Calls(), IsEmpty());
}

TEST_F(SchedulerTest, UnreadableRecordsAreSkippedSilentlyAndTheRestOfThePassGoesOn) {
  // Each entry fails for its own reason: bad syntax, an empty file, the wrong type at the top or
  // in a field, text after the object, a missing name, or a cron with four fields. In "h" the byte
  // \xff sits in a key that the scheduler does not use, so the whole text has to be valid UTF-8,
  // not just the fields that are read.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"a_roto.json", "{no es json"},
      {"b_vacio.json", ""},
      {"c_lista.json", R"(["active"])"},
      {"d_texto.json", R"("active")"},
      {"e_nombre_numero.json", R"({"name": 5, "cron": "* * * * *", "status": "active"})"},
      {"f_args_lista.json", R"({"name": "f", "cron": "* * * * *", "status": "active", "arguments": [1]})"},
      {"g_cron_numero.json", R"({"name": "g", "cron": 5, "status": "active"})"},
      {"h_no_utf8.json", "{\"name\": \"h\", \"cron\": \"* * * * *\", \"status\": \"active\", \"x\": \"\xff\"}"},
      {"i_basura_detras.json", R"({"name": "i", "cron": "* * * * *", "status": "active"} {})"},
      {"j_sin_nombre.json", R"({"cron": "* * * * *", "status": "active"})"},
      {"k_cuatro_campos.json", R"({"name": "k", "cron": "* * * *", "status": "active"})"},
  };
  for (const auto& [file, bytes] : broken) WriteJob(file, bytes);
  WriteJob("z_bueno.json", ActiveJob("z_bueno", "* * * * *"));
  CapturedLog log;
  Pass(At(2026, 3, 5, 7, 30, 0));
  EXPECT_THAT(launcher.Scripts(), ElementsAre("z_bueno.py"));
  EXPECT_THAT(log.Lines(), IsEmpty());
  // A record that cannot be read must stay byte for byte as it was, so that whoever wrote it can
  // still correct it.
  for (const auto& [file, bytes] : broken) EXPECT_EQ(Job(file), bytes) << file;
}

TEST_F(SchedulerTest, ANameThatWouldLeadOutOfTheFolderIsNotAJob) {
  for (const auto& name : {"../fuera", "/tmp/fuera", "Mayusculas", "con espacio", "a.b", ""}) {
    // These names cannot serve as file names, so a hash of each one makes a distinct plain name
    // for its record.
    WriteJob("j" + std::to_string(std::hash<std::string>{}(name)) + ".json",
             Json{{"name", name}, {"cron", "* * * * *"}, {"status", "active"}}.dump());
  }
  Pass(At(2026, 3, 5, 7, 30, 0));
  EXPECT_THAT(launcher.Calls(), IsEmpty());
  // From the automations folder, "../fuera" would put the run log here, directly in the data
  // folder.
  EXPECT_FALSE(fs::exists(data / "fuera.runs.jsonl"));
}

TEST_F(SchedulerTest, TheScriptAndRunLogFollowTheRecordsNameNotItsFileName) {
  // The file name and the job's name differ on purpose: the script and the run log go by
  // "otro_nombre", while lastRunAt is written back to the file the record came from,
  // "archivo.json".
  WriteJob("archivo.json", ActiveJob("otro_nombre", "* * * * *"));
  Pass(At(2026, 3, 5, 7, 30, 0));
  EXPECT_THAT(launcher.Scripts(), ElementsAre("otro_nombre.py"));
  EXPECT_EQ(RunLog("otro_nombre").size(), 1u);
  EXPECT_EQ(DecodeJob(Job("archivo.json"))->LastRunAt, "2026-03-05T07:30");
}

TEST_F(SchedulerTest, AFolderThatDoesNotExistEndsThePassSilently) {
  // Undoes what the fixture's constructor created. The pass must neither complain nor create the
  // folder again.
  fs::remove_all(folder);
  CapturedLog log;
  Pass(At(2026, 3, 5, 7, 30, 0));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(SchedulerTest, TheMinuteIsTheLocalOneOfTheTick) {
  // In a POSIX TZ value the number counts hours west of UTC, so "XYZ6" is written as -06:00. It
  // overrides the fixture's UTC0 until the test ends.
  ScopedEnv behind("TZ", "XYZ6");  // six hours behind, read alike on every system
  // 07:30 UTC is 01:30 here, so this cron matches only if the pass compares local time.
  WriteJob("local.json", ActiveJob("local", "30 1 * * *"));
  Pass(At(2026, 3, 5, 7, 30, 12));  // 01:30:12 six hours behind UTC
  EXPECT_EQ(DecodeJob(Job("local.json"))->LastRunAt, "2026-03-05T01:30");
  EXPECT_THAT(StartTimes("local"), ElementsAre("2026-03-05T01:30:12-06:00"));
}

TEST_F(SchedulerTest, ARecordThatChangedSinceItWasReadIsLeftAsItIsNow) {
  const std::string read = ActiveJob("pausa", "* * * * *");
  const std::string paused_meanwhile = R"({"name": "pausa", "cron": "* * * * *", "status": "paused"})";
  WriteJob("pausa.json", paused_meanwhile);
  // Plays the part of a pass that read the record while it was active, with the pause written
  // before the pass stores its lastRunAt.
  auto job = DecodeJob(read);
  job->LastRunAt = "2026-03-05T07:30";
  // The file no longer holds the bytes that were read, so the new text is refused. Writing it
  // would turn the job active again and lose the pause.
  EXPECT_EQ(ReplaceIfUnchanged(folder / "pausa.json", read, EncodeJob(*job)), Rewrite::kChanged);
  EXPECT_EQ(Job("pausa.json"), paused_meanwhile);
  EXPECT_EQ(ReplaceIfUnchanged(folder / "pausa.json", paused_meanwhile, "nuevo"), Rewrite::kDone);
  EXPECT_EQ(Job("pausa.json"), "nuevo");
  fs::remove(folder / "pausa.json");
  // A record deleted meanwhile counts as changed and is not brought back. A folder that is not
  // there is a failure instead.
  EXPECT_EQ(ReplaceIfUnchanged(folder / "pausa.json", "nuevo", "otro"), Rewrite::kChanged);
  EXPECT_EQ(ReplaceIfUnchanged(data / "no_hay/pausa.json", "", "otro"), Rewrite::kFailed);
  EXPECT_TRUE(fs::is_empty(folder));  // no scratch file left on any way out
}

TEST(JobTextTest, MinuteAndStartTimesAreZeroPaddedWithTheZoneOffset) {
  struct Case {
    platform::LocalTime local;
    std::string minute;
    std::string started_at;
  };
  // The offset is split into hours and minutes after its sign is taken: 19800 seconds is 5 h 30
  // min, "+05:30", and minus 34200 seconds is "-09:30". A zero offset is written as "Z", and the
  // year 999 is padded to four digits.
  const Case cases[] = {
      {{.year = 2026, .month = 3, .day = 5, .hour = 7, .minute = 30, .second = 12, .utc_offset_seconds = -6 * 3600},
       "2026-03-05T07:30",
       "2026-03-05T07:30:12-06:00"},
      {{.year = 2026, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 59},
       "2026-12-31T23:59",
       "2026-12-31T23:59:59Z"},
      {{.year = 999, .month = 1, .day = 2, .hour = 0, .minute = 0, .second = 0, .utc_offset_seconds = 19800},
       "0999-01-02T00:00",
       "0999-01-02T00:00:00+05:30"},
      {{.year = 2026,
        .month = 6,
        .day = 1,
        .hour = 9,
        .minute = 5,
        .second = 3,
        .utc_offset_seconds = -(9 * 3600 + 30 * 60)},
       "2026-06-01T09:05",
       "2026-06-01T09:05:03-09:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MinuteText(c.local), c.minute);
    EXPECT_EQ(StartedAtText(c.local), c.started_at);
  }
}

TEST(JobTextTest, OutputIsCutAfterTheLastWholeCharacterWithAMark) {
  const std::string mark(kOutputCutMark);
  struct Case {
    std::string captured;
    std::size_t limit;
    std::string kept;
  };
  // The limit counts bytes and leaves out the mark, so a cut text may end up longer than the
  // limit. A text of exactly the limit is kept without a mark. The three-byte "\xe2\x82\xac" after
  // "ab" shows the step back: limits 3 and 4 fall inside it and keep only "ab", while limit 5
  // keeps it whole.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"", 0, ""},
      {"abcd", 3, "abc" + mark},
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"ab\xc3\xa9x", 4, "ab\xc3\xa9" + mark},
      {"ab\xc3\xa9", 3, "ab" + mark},
      {"ab\xe2\x82\xacx", 3, "ab" + mark},
      {"ab\xe2\x82\xacx", 4, "ab" + mark},
      {"ab\xe2\x82\xacx", 5, "ab\xe2\x82\xac" + mark},
      {"a\xf0\x9f\x98\x80!", 4, "a" + mark},
      {"a\xf0\x9f\x98\x80!", 5, "a\xf0\x9f\x98\x80" + mark},
      {"\xc3\xa9", 1, mark},
      // Bytes that are no UTF-8 at all are cut where the limit falls.
      {"\x80\x80\x80\x80\x80\x80", 5, "\x80\x80\x80\x80\x80" + mark},
      {"ab\xff\xff", 3, "ab\xff" + mark},
  };
  for (const auto& c : cases) EXPECT_EQ(CutOutput(c.captured, c.limit), c.kept) << c.captured << " / " << c.limit;
}

// "paused" and "active" have the same length: a change of status in place keeps the size.
std::string PausedJob(const std::string& name, const std::string& cron) {
  std::string bytes = ActiveJob(name, cron);
  // Replaces the first "active" in the text, so neither the name nor the cron may contain that
  // word, as both come before the status.
  bytes.replace(bytes.find("active"), 6, "paused");
  return bytes;
}

TEST_F(SchedulerTest, ARecordChangedInPlaceIsSeenByTheNextPass) {
  const auto now = fs::file_time_type::clock::now();
  WriteJob("respaldo.py", "print('x')\n");
  WriteJob("respaldo.json", PausedJob("respaldo", "* * * * *"));
  // Old enough that the cache may rely on the stamp. The size never changes in this test, so the
  // new write times are what shows each rewrite.
  SetWriteTime("respaldo.json", now - hours(1));
  Pass(At(2026, 3, 5, 9, 0, 0));
  EXPECT_THAT(launcher.Scripts(), IsEmpty());

  WriteJob("respaldo.json", ActiveJob("respaldo", "* * * * *"));
  SetWriteTime("respaldo.json", now - minutes(30));
  Pass(At(2026, 3, 5, 9, 1, 0));
  EXPECT_THAT(launcher.Scripts(), ElementsAre("respaldo.py"));

  // Paused again long after: the pass sees that as well.
  WriteJob("respaldo.json", PausedJob("respaldo", "* * * * *"));
  SetWriteTime("respaldo.json", now - minutes(10));
  Pass(At(2026, 3, 5, 9, 2, 0));
  // The launcher keeps its calls for the whole test, so a single entry here means that the third
  // pass started nothing.
  EXPECT_THAT(launcher.Scripts(), ElementsAre("respaldo.py"));
}

TEST_F(SchedulerTest, ARecentRecordIsReadAgainEvenWhenItsStampIsUnchanged) {
  // Two writes of the same size within one step of the file system's clock leave
  // the same stamp; a record written that recently is never trusted to the cache.
  const auto written = fs::file_time_type::clock::now() - milliseconds(200);
  WriteJob("respaldo.py", "print('x')\n");
  // Write time and size are the same in both versions, so only the rule for recent records can
  // make the second pass read the file.
  WriteJob("respaldo.json", PausedJob("respaldo", "* * * * *"));
  SetWriteTime("respaldo.json", written);
  Pass(At(2026, 3, 5, 9, 0, 0));
  EXPECT_THAT(launcher.Scripts(), IsEmpty());

  WriteJob("respaldo.json", ActiveJob("respaldo", "* * * * *"));
  SetWriteTime("respaldo.json", written);
  Pass(At(2026, 3, 5, 9, 1, 0));
  EXPECT_THAT(launcher.Scripts(), ElementsAre("respaldo.py"));
}

#ifndef _WIN32
// Linux tells which records changed: a rewrite that leaves the stamp as it was
// (same size, write time set back) is still read again.
TEST_F(SchedulerTest, ARecordRewrittenWithItsOldStampIsSeenThroughTheFolderWatch) {
  // An hour is too old for the rule on recent records, and stamp and size match as well, so only a
  // notice from the folder watch can reveal the rewrite.
  const auto long_ago = fs::file_time_type::clock::now() - hours(1);
  WriteJob("respaldo.py", "print('x')\n");
  WriteJob("respaldo.json", PausedJob("respaldo", "* * * * *"));
  SetWriteTime("respaldo.json", long_ago);
  Pass(At(2026, 3, 5, 9, 0, 0));
  EXPECT_THAT(launcher.Scripts(), IsEmpty());

  WriteJob("respaldo.json", ActiveJob("respaldo", "* * * * *"));
  SetWriteTime("respaldo.json", long_ago);
  Pass(At(2026, 3, 5, 9, 1, 0));
  EXPECT_THAT(launcher.Scripts(), ElementsAre("respaldo.py"));
}

TEST_F(SchedulerTest, APipeNamedLikeARecordDoesNotHoldThePass) {
  // Opening a pipe for reading normally blocks until some process opens it for writing, and here
  // none does.
  ASSERT_EQ(::mkfifo((folder / "tuberia.json").c_str(), 0644), 0);
  WriteJob("respaldo.py", "print('x')\n");
  WriteJob("respaldo.json", ActiveJob("respaldo", "* * * * *"));
  // The pass runs on another thread so that a blocked one fails the test after 20 seconds instead
  // of hanging it.
  auto pass = std::async(std::launch::async, [this] { Pass(At(2026, 3, 5, 9, 0, 0)); });
  const bool ended = pass.wait_for(seconds(20)) == std::future_status::ready;
  if (!ended) {
    // A writer that opens and leaves lets a held pass end, and the test with it.
    const int writer = ::open((folder / "tuberia.json").c_str(), O_RDWR | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  // The pass uses the fixture's launcher and cache, so it has to be over before they are checked
  // or destroyed.
  pass.wait();
  EXPECT_TRUE(ended) << "the pass waited for a writer on the pipe";
  EXPECT_THAT(launcher.Scripts(), ElementsAre("respaldo.py"));
}
#endif

}  // namespace
}  // namespace nexadel::automation
