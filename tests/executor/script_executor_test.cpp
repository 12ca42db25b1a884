/*
 * Checks how a script record becomes a JSON result: argument check, language lookup, interpreter
 * search, launch, time limit and output parsing. Many tests run small fixture scripts with the
 * machine's real interpreters, found through a PATH that is changed for the length of one test.
 * Others swap a part: a simulated clock drives the time limit without waiting for it, and a
 * scripted launcher records the launch options and returns a prepared answer. The last tests feed
 * tables of input straight to the free functions. Results are often compared as whole JSON
 * objects, so an unexpected extra key fails as well.
 */
#include "executor/script_executor.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "platform/process.h"
#include "platform/process_launcher.h"
#include "platform/system.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace nexadel::executor {
namespace {

using namespace std::chrono_literals;
using catalog::ScriptRecord;
using nexadel::testing::ScopedEnv;
using nexadel::testing::TempDir;
using nexadel::testing::WriteTestFile;

const std::filesystem::path kFixtures = std::filesystem::path(NEXADEL_SOURCE_DIR) / "tests/executor/fixtures";

// The folder name doubles as the record's name, which is why results are expected to carry it as
// "scriptName". Parameters stays at its default, so a test that needs required arguments has to
// set it.
ScriptRecord FixtureRecord(const std::string& folder, const std::string& language = "python",
                           const std::string& entry = "main.py") {
  ScriptRecord record;
  record.Name = folder;
  record.Language = language;
  record.Entry = entry;
  record.DirectoryPath = kFixtures / folder;
  record.EntryPath = kFixtures / folder / entry;
  record.FolderName = folder;
  return record;
}

using nexadel::testing::RealPython;

// Puts a folder with "python3" (the real interpreter) in front of the search path.
class ExecutorTest : public ::testing::Test {
 protected:
  // Initialising path_env_ runs MakeBin(), which already uses bin_. The old PATH is kept behind
  // the new folder, so bash and other programs are still found.
  ExecutorTest()
      : path_env_("PATH", (MakeBin() + ":" + platform::GetEnv("PATH").value_or("")).c_str()) {}

  // Call it once per fixture: create_symlink throws when the link already exists.
  std::string MakeBin() {
    std::filesystem::create_directories(bin_.path());
    std::filesystem::create_symlink(RealPython(), bin_.path() / "python3");
    return bin_.path().string();
  }

  // Must stay declared before path_env_. Members are built in declaration order and MakeBin()
  // needs this folder while path_env_ is being built; on the way out PATH is restored before the
  // folder goes.
  TempDir bin_;
  ScopedEnv path_env_;
};

// Gives a marker text instead of reading error() on a success, which would be invalid. A
// comparison with an expected message then fails readably.
template <typename T>
std::string ErrorOf(const Result<T>& value) {
  return value.has_value() ? std::string("(sin error)") : value.error().message;
}

#ifndef _WIN32
// True when no such process exists, or only its zombie is left.
bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and only checks whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The process name stands in parentheses and may itself contain spaces or ")", so the last one
  // is searched. In "42 (python3) Z 1" it is at index 11 and the state letter at 13. An unreadable
  // file leaves the line empty and gives false, so the caller asks again.
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'Z';
}
#endif

TEST_F(ExecutorTest, RequiredArgumentsMustBePresentEvenIfNull) {
  auto record = FixtureRecord("echo_stdin");
  // The 7 and the empty string are no usable argument names. The expected messages show that they
  // are skipped rather than reported as missing.
  record.Parameters = Json::parse(R"({"type":"object","required":["sql","parameters",7,""]})");
  const ScriptExecutor executor;
  struct Case {
    std::string name;
    Json arguments;
    std::optional<std::string> error;
  };
  // Presence of the key is what counts, not its value, and missing names are listed in the order
  // of "required", not in alphabetical order.
  const Case cases[] = {
      {"one missing", Json{{"sql", "select 1"}}, "faltan argumentos: parameters"},
      {"all missing, in order", Json::object(), "faltan argumentos: sql, parameters"},
      {"absent arguments", Json(), "faltan argumentos: sql, parameters"},
      {"null counts as present", Json{{"sql", "select 1"}, {"parameters", nullptr}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = executor.Run(c.arguments, record);
    if (c.error) {
      EXPECT_EQ(result, (Json{{"ok", false}, {"error", *c.error}}));
    } else {
      EXPECT_EQ(result["ok"], true) << result.dump();
    }
  }
}

TEST_F(ExecutorTest, PassesArgumentsAsJsonOnStandardInputInTheScriptFolder) {
  // Set in the test process to show that the script inherits its environment; the fixture reports
  // it back as "mark".
  ScopedEnv mark("NEXADEL_TEST_MARK", "heredado");
  const ScriptExecutor executor;
  struct Case {
    std::string name;
    Json arguments;
    std::string stdin_text;
  };
  // Keys are written in sorted order, so "n" precedes "texto" although the literal lists them the
  // other way round. Absent arguments reach the script as an empty object, not as null or empty
  // input.
  const Case cases[] = {
      {"absent arguments", Json(), "{}"},
      {"empty object", Json::object(), "{}"},
      {"text and number", Json{{"texto", "ñandú"}, {"n", 8}}, R"({"n":8,"texto":"ñandú"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = executor.Run(c.arguments, FixtureRecord("echo_stdin"));
    ASSERT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(result["scriptName"], "echo_stdin");
    EXPECT_EQ(result["result"]["stdin"], c.stdin_text);
    // A process sees its working directory with links resolved, so the expected path is resolved
    // too.
    EXPECT_EQ(result["result"]["cwd"], std::filesystem::canonical(kFixtures / "echo_stdin").string());
    EXPECT_EQ(result["result"]["mark"], "heredado");
    EXPECT_FALSE(result.contains("stderr"));  // standard error of a success is dropped
  }
}

TEST_F(ExecutorTest, ResultShapesFromScriptOutput) {
  const ScriptExecutor executor;
  struct Case {
    std::string folder;
    Json expected;
  };
  // Parsed output goes under "result", text that holds no JSON goes unchanged under "output" with
  // its newline, and no output at all becomes an empty result object.
  const Case cases[] = {
      {"progress", Json{{"ok", true}, {"scriptName", "progress"}, {"result", {{"filas", 3}, {"estado", "completo"}}}}},
      {"plain_word", Json{{"ok", true}, {"scriptName", "plain_word"}, {"output", "hecho\n"}}},
      {"silent", Json{{"ok", true}, {"scriptName", "silent"}, {"result", Json::object()}}},
      // A script's own failure report is a successful run.
      {"script_failure",
       Json{{"ok", true}, {"scriptName", "script_failure"}, {"result", {{"ok", false}, {"error", "sin datos"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(executor.Run(Json(), FixtureRecord(c.folder)), c.expected);
  }
}

TEST_F(ExecutorTest, NonZeroExitReportsStandardError) {
  const ScriptExecutor executor;
  // The message is standard error without its final newline, while "stderr" keeps the text as
  // written. With nothing on standard error the message is built from the exit code instead.
  EXPECT_EQ(executor.Run(Json(), FixtureRecord("fails")),
            (Json{{"ok", false}, {"error", "roto"}, {"stderr", "roto\n"}}));
  EXPECT_EQ(executor.Run(Json(), FixtureRecord("fails_quietly")),
            (Json{{"ok", false}, {"error", "exit status 3"}, {"stderr", ""}}));
}

TEST_F(ExecutorTest, LanguageIsMatchedInAnyCaseAndUnknownOnesFail) {
  const ScriptExecutor executor;
  // Capitals and the trailing space are ignored when the language is looked up. The "lua" case
  // below uses the same working fixture, so its failure can come only from the language.
  EXPECT_EQ(executor.Run(Json(), FixtureRecord("plain_word", "Python "))["output"], "hecho\n");
  const Json shell = executor.Run(Json(), FixtureRecord("shell", "SH", "main.sh"));
  EXPECT_EQ(shell["result"], (Json{{"shell", true}, {"stdin", "{}"}})) << shell.dump();
  EXPECT_EQ(executor.Run(Json(), FixtureRecord("plain_word", "lua")),
            (Json{{"ok", false}, {"error", "lenguaje no soportado: lua"}}));
}

TEST_F(ExecutorTest, EntryOutsideTheScriptFolderIsRefused) {
  const ScriptExecutor executor;
  auto record = FixtureRecord("plain_word");
  // The path leads to a script that exists and runs in another test, so the refusal is about the
  // folder and not about a missing file.
  record.EntryPath = kFixtures / "plain_word" / ".." / "progress" / "main.py";
  EXPECT_EQ(executor.Run(Json(), record), (Json{{"ok", false}, {"error", "entry sale de la carpeta del script"}}));
}

// Reads the helper's state from /proc: POSIX only (listed in tests/linux_only_tests.txt).
#ifndef _WIN32
TEST_F(ExecutorTest, TimeLimitEndsTheScriptAndEveryProcessItStarted) {
  const ScriptExecutor executor(1000ms);
  const auto start = std::chrono::steady_clock::now();
  const Json result = executor.Run(Json(), FixtureRecord("sleeper"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], "el script superó el tiempo de espera");
  // Far above the one-second limit to tolerate a slow machine, yet still a bound on how long
  // ending the script may take.
  EXPECT_LT(elapsed, 5s);
  // What the script wrote before it was ended is still returned. The fixture uses it to announce
  // the pid of the process it started.
  const std::string stderr_text = result.value("stderr", "");
  ASSERT_EQ(stderr_text.rfind("helper ", 0), 0u) << stderr_text;
  // Skips the seven characters of "helper "; stoi stops at the newline after the number.
  const pid_t helper = std::stoi(stderr_text.substr(7));
  bool gone = false;
  // A killed process can take a moment to disappear, so it is polled for up to 200 × 10 ms, about
  // two seconds. The assignment inside the condition ends the loop at the first success.
  for (int i = 0; i < 200 && !(gone = ProcessGone(helper)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone) << "helper " << helper << " outlived the time limit";
}
#endif

TEST_F(ExecutorTest, TimeLimitRunsOnTheGivenClock) {
  SimulatedClock clock;
  const ScriptExecutor executor(clock, platform::SystemLauncher(), 120s);
  Json result;
  // Run blocks until the script ends, so it needs a thread of its own while this one moves the
  // clock.
  std::thread run([&] { result = executor.Run(Json(), FixtureRecord("sleeper")); });
  // The limit must already be waiting on the clock before time moves. Otherwise the 119 seconds
  // would pass before the countdown began and the later steps would not reach its end.
  ASSERT_TRUE(clock.WaitForSleepers(1)) << "the time limit never started";
  clock.Advance(119s);
  EXPECT_EQ(clock.Sleepers(), 1u) << "the limit ran out early";
  // 119 + 2 = 121 seconds, just past the limit of 120.
  clock.Advance(2s);
  // The other thread writes result, so it may be read only after the join.
  run.join();
  EXPECT_EQ(result["error"], "el script superó el tiempo de espera");
}

// A launcher that records what it was asked to run and answers a set result.
class ScriptedLauncher final : public platform::ProcessLauncher {
 public:
  explicit ScriptedLauncher(platform::ProcessResult answer) : answer_(std::move(answer)) {}
  Result<platform::ProcessResult> Run(const platform::ProcessOptions& options) override {
    runs.push_back(options);
    // Sampled at the moment of the call, because the stored options share the stop state and would
    // show a later request as well.
    stop_seen.push_back(options.stop.stop_requested());
    return answer_;
  }
  Result<std::unique_ptr<platform::ChildProcess>> Start(const platform::BackgroundOptions&) override {
    return Fail(ErrorKind::kInternal, "sin procesos en segundo plano");
  }
  std::vector<platform::ProcessOptions> runs;
  std::vector<bool> stop_seen;  // whether each run's stop had fired when it started

 private:
  platform::ProcessResult answer_;
};

TEST_F(ExecutorTest, TheScriptStartsThroughTheGivenLauncher) {
  struct Case {
    std::string name;
    platform::ProcessResult answer;
    Json expected;
  };
  // The second answer has an exit code, a signal and the stopped flag at once. The expected
  // message shows that the flag decides and the exit status is not reported.
  const Case cases[] = {
      {"printed JSON",
       {.exit_code = 0, .stdout_data = R"({"a": 1})"},
       Json{{"ok", true}, {"scriptName", "echo_stdin"}, {"result", {{"a", 1}}}}},
      {"stopped by the caller",
       {.exit_code = -1, .signal = 9, .stopped = true, .stderr_data = "a medias\n"},
       Json{{"ok", false}, {"error", "el script se detuvo porque se canceló la llamada"}, {"stderr", "a medias\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new launcher for each case keeps the recorded runs apart, so exactly one is expected
    // below.
    ScriptedLauncher launcher(c.answer);
    const ScriptExecutor executor(RealClock(), launcher);
    std::stop_source stop;
    stop.request_stop();  // (the scripted run does not care; the stop must still reach it)
    EXPECT_EQ(executor.Run(Json{{"x", 1}}, FixtureRecord("echo_stdin"), stop.get_token()), c.expected);
    ASSERT_EQ(launcher.runs.size(), 1u);
    const platform::ProcessOptions& options = launcher.runs[0];
    // Only the file name is compared, since the folder is the temporary one at the front of PATH.
    EXPECT_EQ(options.program.filename(), "python3");
    EXPECT_EQ(options.args, std::vector<std::string>{(kFixtures / "echo_stdin" / "main.py").string()});
    EXPECT_EQ(options.working_directory, kFixtures / "echo_stdin");
    EXPECT_EQ(options.stdin_data, R"({"x":1})");
    EXPECT_EQ(options.max_output_bytes, kMaxCapturedBytes);
    EXPECT_TRUE(launcher.stop_seen[0]) << "the caller's stop reaches the run";
  }
}

TEST(ExecutorInterpreterTest, FallsBackToPythonWhenPython3IsMissing) {
  TempDir bin;
  std::filesystem::create_symlink(RealPython(), bin / "python");
  // PATH holds nothing but this folder, so a python3 installed on the machine cannot be found and
  // the fallback must be taken.
  ScopedEnv path("PATH", bin.path().c_str());
  EXPECT_EQ(FindInterpreter("python3").value_or(""), bin / "python");
  const Json result = ScriptExecutor().Run(Json(), FixtureRecord("progress", "python3"));
  EXPECT_EQ(result["result"], (Json{{"filas", 3}, {"estado", "completo"}})) << result.dump();
}

TEST(ExecutorInterpreterTest, LooksForEachInterpreterAndItsFallback) {
  TempDir bin;
  // The content is irrelevant: the file is looked up here but not run.
  WriteTestFile(bin / "powershell", "#!/bin/sh\n");
  std::filesystem::permissions(bin / "powershell", std::filesystem::perms(0755));
  ScopedEnv path("PATH", bin.path().c_str());
  EXPECT_EQ(FindInterpreter("pwsh").value_or(""), bin / "powershell");
  // The message names the interpreter that was asked for, not the fallback that was tried after
  // it.
  EXPECT_EQ(ErrorOf(FindInterpreter("python3")), "no está el intérprete python3");
  EXPECT_EQ(ErrorOf(FindInterpreter("node")), "no está el intérprete node");
  EXPECT_EQ(ScriptExecutor().Run(Json(), FixtureRecord("shell", "bash", "main.sh")),
            (Json{{"ok", false}, {"error", "no está el intérprete bash"}}));
}

TEST(LaunchForLanguageTest, MapsEveryListedLanguage) {
  // The mapping works on the path as text, so the file need not exist.
  const std::filesystem::path entry = "/lib/s/main.x";
  struct Case {
    std::string language;
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"python", "python3", {"/lib/s/main.x"}},   {"python3", "python3", {"/lib/s/main.x"}},
      {" PyThOn\t", "python3", {"/lib/s/main.x"}}, {"js", "node", {"/lib/s/main.x"}},
      {"node", "node", {"/lib/s/main.x"}},         {"JavaScript", "node", {"/lib/s/main.x"}},
      {"sh", "bash", {"/lib/s/main.x"}},           {"bash", "bash", {"/lib/s/main.x"}},
      {"go", "go", {"run", "/lib/s/main.x"}},      {"php", "php", {"/lib/s/main.x"}},
      {"perl", "perl", {"/lib/s/main.x"}},         {"ruby", "ruby", {"/lib/s/main.x"}},
      {"pwsh", "pwsh", {"-File", "/lib/s/main.x"}}, {"PowerShell", "pwsh", {"-File", "/lib/s/main.x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    auto launch = LaunchForLanguage(c.language, entry);
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->program, c.program);
    EXPECT_EQ(launch->args, c.args);
  }
  // Near misses such as "python2" are not taken for a supported language, and an empty name is an
  // error rather than a default.
  for (const std::string language : {"lua", "", "python2", "typescript"}) {
    EXPECT_EQ(ErrorOf(LaunchForLanguage(language, entry)), "lenguaje no soportado: " + language);
  }
}

TEST(ParseScriptOutputTest, FindsTheJsonValueTheScriptPrinted) {
  struct Case {
    std::string output;
    // Empty means that no JSON was found, which differs from a script that printed the JSON value
    // null.
    std::optional<Json> expected;
  };
  // JSON may be the whole output or one line among others. "[1,\n2]\nfin" has neither: the whole
  // text is invalid because of "fin", and no line is valid alone. Blank output counts as an empty
  // object.
  const Case cases[] = {
      {"", Json::object()},
      {" \n\t\n", Json::object()},
      {R"({"a": 1})", Json{{"a", 1}}},
      {"{\n  \"a\": [1,\n 2]\n}\n", Json{{"a", {1, 2}}}},
      {"paso 1\npaso 2\n{\"a\": 1}\n", Json{{"a", 1}}},
      {"{\"a\": 1}\nfin del proceso\n", Json{{"a", 1}}},
      {"[1, 2]\n\n   \n", Json{1, 2}},
      {"42", Json(42)},
      {"\"texto\"", Json("texto")},
      {"listo\nnull\n", Json(nullptr)},
      {"true", Json(true)},
      {"hecho", std::nullopt},
      {"[1,\n2]\nfin", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(ParseScriptOutput(c.output), c.expected);
  }
}

TEST(PathInsideDirectoryTest, AcceptsOnlyEntriesBelowTheFolder) {
  struct Case {
    std::string directory;
    std::string entry;
    bool inside;
  };
  // The comparison goes by path components after "." and ".." are resolved, not by text prefix:
  // "/lib/s2" begins with "/lib/s" but is another folder, and "..file.py" is an ordinary name. A
  // relative folder and an absolute entry do not match, and blank paths are refused.
  const Case cases[] = {
      {"/lib/s", "/lib/s/main.py", true},
      {"/lib/s/", "/lib/s/./sub/main.py", true},
      {"/lib/s", "/lib/s/sub/../main.py", true},
      {"/lib/s", "/lib/s/..file.py", true},
      {"/lib/s", "/lib/s/../t/main.py", false},
      {"/lib/s", "/lib/other.py", false},
      {"/lib/s", "/lib/s2/main.py", false},
      {"/lib/s", "/lib", false},
      {"lib/s", "/lib/s/main.py", false},
      {"  ", "/lib/s/main.py", false},
      {"/lib/s", " ", false},
      // Drives and shares are roots of their own.
      {"C:/lib/s", "C:/lib/s/main.py", true},
      {"C:/lib/s", "D:/lib/s/main.py", false},
      {"C:/lib/s", "C:lib/s/main.py", false},
      {"//server/share/s", "//server/share/s/main.py", true},
      {"//server/share/s", "//other/share/s/main.py", false},
#ifdef _WIN32
      {"C:\\lib\\s", "C:\\lib\\s\\sub\\..\\..\\t\\main.py", false},
      {"C:/lib/s", "\\lib\\s\\main.py", false},
      {"\\\\server\\share\\s", "\\\\server\\share\\s\\main.py", true},
      {"\\\\server\\share\\s", "\\\\server\\share\\t\\main.py", false},
      // Names that open a device or another file's stream, or lose their last dots.
      {"C:/lib/s", "C:/lib/s/CON", false},
      {"C:/lib/s", "C:/lib/s/sub/nul.py", false},
      {"C:/lib/s", "C:/lib/s/com1.py", false},
      {"C:/lib/s", "C:/lib/s/main.py:flujo", false},
      {"C:/lib/s", "C:/lib/s/main.py.", false},
      {"C:/lib/s", "C:/lib/s/.. /main.py", false},
      {"C:/lib/s", "C:/lib/s/console.py", true},
      {"C:/lib/s", "C:/lib/s/com10.py", true},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory + " | " + c.entry);
    EXPECT_EQ(PathInsideDirectory(c.directory, c.entry), c.inside);
  }
}

}  // namespace
}  // namespace nexadel::executor
