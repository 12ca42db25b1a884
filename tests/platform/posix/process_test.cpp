/*
 * Runs real programs, mostly short shell scripts, to check how processes are found, started, fed,
 * read, limited and killed. RunProcess waits and returns the captured output with the exit status,
 * while StartBackground returns a handle and sends output to a file. ShellOptions builds the
 * options for a script and MustRun turns a failed start into a test failure. Time checks use wide
 * margins: the sleeping children would last 30 seconds, and the runs must end within 5.
 */
#include "platform/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nexadel::platform {
namespace {

using namespace std::chrono_literals;
using nexadel::testing::ScopedEnv;
using nexadel::testing::TempDir;
using nexadel::testing::WriteTestFile;

std::filesystem::path Sh() { return "/bin/sh"; }

// The interpreter itself, not a launcher shim in front of it (which is slow).
std::filesystem::path Python() {
  // Looked up once per test program, as each lookup starts an interpreter. If it cannot be asked
  // for its path, the program found on PATH serves instead.
  static const std::filesystem::path interpreter = [] {
    auto found = FindProgram("python3");
    if (!found) return std::filesystem::path("python3");
    ProcessOptions options;
    options.program = *found;
    options.args = {"-c", "import sys; print(sys.executable)"};
    auto result = RunProcess(options);
    if (!result || result->stdout_data.empty()) return *found;
    // Keeps the first line without its newline; if there is none, find gives npos and substr takes
    // the whole text.
    return std::filesystem::path(result->stdout_data.substr(0, result->stdout_data.find('\n')));
  }();
  return interpreter;
}

ProcessOptions ShellOptions(std::string script) {
  ProcessOptions options;
  options.program = Sh();
  options.args = {"-c", std::move(script)};
  return options;
}

ProcessResult MustRun(const ProcessOptions& options) {
  auto result = RunProcess(options);
  EXPECT_TRUE(result.has_value()) << result.error();
  // On a failed start the failure is already recorded, and the caller goes on with an empty
  // result.
  return result.value_or(ProcessResult{});
}

// True when no such process exists, or only its zombie is left (the container's
// first process may not reap orphans).
bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is sought. The state letter comes two places later: in "123 (sleep) Z" the parenthesis is
  // at 10 and the Z at 12.
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'Z';
}

bool WaitUntilGone(pid_t pid) {
  // Waits up to about 2 seconds (200 rounds of 10 ms), as a killed process may take a moment to
  // disappear.
  for (int i = 0; i < 200; ++i) {
    if (ProcessGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void MakeExecutable(const std::filesystem::path& path, const std::string& text) {
  WriteTestFile(path, text);
  ::chmod(path.c_str(), 0755);
}

TEST(FindProgramTest, FindsAProgramOnTheSearchPath) {
  TempDir dir;
  MakeExecutable(dir / "bin" / "tool", "#!/bin/sh\n");
  // The first entry does not exist; the search must pass over it and go on.
  ScopedEnv path("PATH", (dir.path().string() + "/missing:" + (dir / "bin").string()).c_str());
  auto found = FindProgram("tool");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, dir / "bin" / "tool");
}

TEST(FindProgramTest, SkipsFilesThatAreNotExecutableAndFolders) {
  TempDir dir;
  WriteTestFile(dir / "a" / "tool", "not executable");
  std::filesystem::create_directories(dir / "b" / "tool");
  MakeExecutable(dir / "c" / "tool", "#!/bin/sh\n");
  // The unusable candidates come first, so the search has to reject the plain file in a and the
  // folder in b before it reaches c.
  const std::string path = (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string();
  ScopedEnv env("PATH", path.c_str());
  auto found = FindProgram("tool");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, dir / "c" / "tool");
}

TEST(FindProgramTest, IgnoresRelativeAndEmptySearchPathEntries) {
  TempDir dir;
  MakeExecutable(dir / "tool", "#!/bin/sh\n");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // An empty entry and "." would both mean the current folder, where an executable "tool" is
  // waiting, so honouring either would find it.
  ScopedEnv env("PATH", ":.:bin");
  auto found = FindProgram("tool");
  // Restored before the assertion, since a failing ASSERT returns at once and would leave later
  // tests in a folder that is gone.
  std::filesystem::current_path(previous);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message, "no se encontró el programa tool en PATH");
}

TEST(FindProgramTest, TakesANameWithASlashAsAPath) {
  EXPECT_EQ(FindProgram("/bin/sh").value_or(""), "/bin/sh");
  EXPECT_FALSE(FindProgram("/no/such/program").has_value());
  EXPECT_FALSE(FindProgram("").has_value());
}

TEST(RunProcessTest, ReportsExitStatusAndSignal) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
    std::string text;
  };
  // In the scripts $$ is the shell's own id, so the shell itself dies by the signal. That gives
  // exit code -1 and the signal's number; a normal exit has signal 0.
  const Case cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 2", 2, 0, "exit status 2"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto result = MustRun(ShellOptions(c.script));
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(result.status_text(), c.text);
    EXPECT_EQ(result.success(), c.exit_code == 0);
    EXPECT_FALSE(result.timed_out);
  }
}

TEST(RunProcessTest, CapturesLargeOutputOnBothStreamsWithoutDeadlock) {
  // Both streams far beyond a pipe's buffer, written alternately: a reader that
  // drained one stream at a time would block forever.
  ProcessOptions options;
  options.program = Python();
  options.args = {"-c",
                  "import sys\n"
                  "for i in range(200):\n"
                  "    sys.stdout.write('o' * 10000)\n"
                  "    sys.stdout.flush()\n"
                  "    sys.stderr.write('e' * 20000)\n"
                  "    sys.stderr.flush()\n"};
  const auto result = MustRun(options);
  EXPECT_EQ(result.exit_code, 0);
  // 200 rounds of 10,000 bytes make 2,000,000 here, and 200 of 20,000 make 4,000,000 on the other
  // stream.
  EXPECT_EQ(result.stdout_data.size(), 2'000'000u);
  EXPECT_EQ(result.stderr_data.size(), 4'000'000u);
  EXPECT_EQ(result.stdout_data.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(result.stderr_data.find_first_not_of('e'), std::string::npos);
}

TEST(RunProcessTest, FeedsStandardInputThenClosesIt) {
  ProcessOptions options;
  options.program = "/bin/cat";
  std::string input;
  // The input is far larger than a pipe holds and cat writes while it reads, so feeding and
  // reading must go on together or both sides block. Numbered lines make a lost or swapped piece
  // visible.
  for (int i = 0; input.size() < 3'000'000; ++i) input += "line " + std::to_string(i) + "\n";
  options.stdin_data = input;
  const auto result = MustRun(options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_data, input);
}

TEST(RunProcessTest, StandardInputCases) {
  struct Case {
    std::string name;
    // Absent and empty are different values, yet the child must see an immediate end of input in
    // both; with neither may it wait on the test program's own input.
    std::optional<std::string> input;
    std::string script;
    std::string expected;
  };
  const Case cases[] = {
      {"absent input reads as empty", std::nullopt, "cat; echo end", "end\n"},
      {"empty input ends at once", std::string(), "cat; echo end", "end\n"},
      {"small input", std::string("{}"), "cat", "{}"},
      // The child never reads: our writes fail with a broken pipe, which must not
      // end the test program.
      {"unread input", std::string(4'000'000, 'x'), "exec 0<&-; echo ignored", "ignored\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = ShellOptions(c.script);
    options.stdin_data = c.input;
    const auto result = MustRun(options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_data, c.expected);
  }
}

TEST(RunProcessTest, EnvironmentIsInheritedExtendedAndOverridden) {
  ScopedEnv inherited("NEXADEL_TEST_INHERITED", "from-parent");
  ScopedEnv replaced("NEXADEL_TEST_REPLACED", "old");
  auto options = ShellOptions("echo \"$NEXADEL_TEST_INHERITED|$NEXADEL_TEST_REPLACED|$NEXADEL_TEST_ADDED\"");
  // The same name is given twice on purpose: the later "new" wins over "first", and both win over
  // the inherited "old".
  options.environment = {{"NEXADEL_TEST_REPLACED", "first"},
                         {"NEXADEL_TEST_ADDED", "added"},
                         {"NEXADEL_TEST_REPLACED", "new"}};
  EXPECT_EQ(MustRun(options).stdout_data, "from-parent|new|added\n");

  // Clearing drops only what would be inherited; the variables listed in the options still reach
  // the child.
  options.clear_environment = true;
  EXPECT_EQ(MustRun(options).stdout_data, "|new|added\n");
}

TEST(RunProcessTest, RunsInTheWorkingDirectory) {
  TempDir dir;
  auto options = ShellOptions("pwd -P");
  options.working_directory = dir.path();
  // pwd -P prints the path with links resolved, so the expected path is made canonical too, in
  // case the temporary folder lies behind a link.
  EXPECT_EQ(MustRun(options).stdout_data, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunProcessTest, MergedStreamKeepsTheOrderOfWrites) {
  ProcessOptions options;
  options.program = Python();
  options.args = {"-c",
                  "import sys\n"
                  "for i in range(50):\n"
                  "    s = sys.stdout if i % 2 == 0 else sys.stderr\n"
                  "    s.write('%d\\n' % i)\n"
                  "    s.flush()\n"};
  // Even numbers go to standard output and odd ones to standard error. Only a single shared pipe
  // keeps them in order; with two, the sequence across them would be lost.
  options.merge_stderr = true;
  const auto result = MustRun(options);
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(result.stdout_data, expected);
  EXPECT_EQ(result.stderr_data, "");
}

TEST(RunProcessTest, KeepsOnlyTheFirstBytesButReadsEverything) {
  auto options = ShellOptions("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2");
  // The limit counts for each stream apart: both keep their own first 1000 bytes of 300,000, and
  // the rest is read and dropped.
  options.max_output_bytes = 1000;
  const auto result = MustRun(options);
  EXPECT_EQ(result.exit_code, 0);  // the writer never blocked on a full pipe
  EXPECT_EQ(result.stdout_data, std::string(1000, 'a'));
  EXPECT_EQ(result.stderr_data, std::string(1000, 'b'));
}

TEST(RunProcessTest, TimeLimitKillsTheWholeTreeIncludingGrandchildren) {
  // The shell starts a grandchild that inherits the output pipe, reports its id
  // and waits: the run must end at the limit and take the grandchild with it.
  auto options = ShellOptions("sleep 30 & echo $!; wait");
  options.timeout = 1000ms;
  const auto start = std::chrono::steady_clock::now();
  const auto result = MustRun(options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.stopped);
  EXPECT_EQ(result.status_text(), "signal: killed");
  // The lower bound shows that the limit was waited for, and the upper one that the run did not
  // last until the 30-second sleep ended.
  EXPECT_GE(elapsed, 1000ms);
  EXPECT_LT(elapsed, 5s);
  // The id was printed before the limit struck, so this also shows that a run cut short keeps the
  // output it had.
  const pid_t grandchild = std::stoi(result.stdout_data);
  // Polls instead of checking once, since the kill takes effect a moment after it is sent.
  EXPECT_TRUE(WaitUntilGone(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST(RunProcessTest, DoesNotWaitForAnEscapedProcessHoldingThePipe) {
  // A grandchild in its own session survives the end of the shell and keeps the
  // output pipe open; the run still ends soon after the shell does.
  auto options = ShellOptions("setsid sleep 30 & echo $!; echo done");
  const auto start = std::chrono::steady_clock::now();
  const auto result = MustRun(options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_LT(elapsed, 5s);
  // The first line is the id of the escaped process and the second is "done". The id is needed at
  // the end to kill that process, which would otherwise sleep on after the test.
  const auto newline = result.stdout_data.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(result.stdout_data.substr(newline + 1), "done\n");
  ::kill(std::stoi(result.stdout_data), SIGKILL);
}

TEST(RunProcessTest, StopRequestEndsTheRun) {
  std::stop_source source;
  auto options = ShellOptions("sleep 30");
  options.stop = source.get_token();
  // Declared after source, so it is destroyed first: its destructor joins the thread while the
  // source it refers to still exists.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto result = MustRun(options);
  EXPECT_TRUE(result.stopped);
  // Stopped and timed out are separate outcomes: a stop request sets only the first, and the time
  // limit test above expects the reverse.
  EXPECT_FALSE(result.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunProcessTest, ReportsWhyAProgramCannotStart) {
  TempDir dir;
  // Written without the execute bit, so starting it fails for lack of permission and not because
  // the file is missing.
  WriteTestFile(dir / "plain.txt", "not a program");
  struct Case {
    std::string name;
    std::filesystem::path program;
    std::filesystem::path working_directory;
    std::string expected_error;
  };
  // A missing working folder gives the same reason as a missing program, so the text adds "en" and
  // the folder to tell them apart. The first two cases leave the folder empty and their texts name
  // none.
  const Case cases[] = {
      {"missing program", dir / "nothing", "",
       "no se pudo iniciar " + (dir / "nothing").string() + ": no existe el archivo o la carpeta"},
      {"not executable", dir / "plain.txt", "",
       "no se pudo iniciar " + (dir / "plain.txt").string() + ": permiso denegado"},
      {"missing working folder", "/bin/sh", dir / "gone",
       "no se pudo iniciar /bin/sh en " + (dir / "gone").string() + ": no existe el archivo o la carpeta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.program = c.program;
    options.working_directory = c.working_directory;
    auto result = RunProcess(options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.expected_error);
  }
}

TEST(StartBackgroundTest, AppendsOutputAndCanBeKilled) {
  TempDir dir;
  const auto log = dir / "out.log";
  // Text already in the log must survive, which shows that the child's output is appended and the
  // file is not emptied.
  WriteTestFile(log, "before\n");
  BackgroundOptions options;
  options.program = Sh();
  // With exec the shell becomes the sleep, so Kill reaches the sleeping process itself and no
  // shell stands in between.
  options.args = {"-c", "echo \"$GREETING\"; echo err >&2; exec sleep 30"};
  options.environment = {{"GREETING", "hola"}};
  options.output_file = log;
  auto child = StartBackground(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_GT((*child)->Pid(), 0);
  EXPECT_TRUE((*child)->Running());
  // The child writes in its own time, so the log is polled for up to about 2 seconds until both
  // lines are in.
  for (int i = 0; i < 200 && nexadel::testing::ReadTestFile(log) != "before\nhola\nerr\n"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(nexadel::testing::ReadTestFile(log), "before\nhola\nerr\n");
  (*child)->Kill();
  // An end by signal has no exit code and reads as -1, as with RunProcess. Wait comes before the
  // last Running check so that the child has surely ended by then.
  EXPECT_EQ((*child)->Wait(), -1);
  EXPECT_FALSE((*child)->Running());
}

TEST(StartBackgroundTest, WaitReturnsTheExitCode) {
  BackgroundOptions options;
  options.program = Sh();
  options.args = {"-c", "exit 3"};
  auto child = StartBackground(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ((*child)->Wait(), 3);
  // The system hands out an exit status only once, so a second Wait has to answer from the
  // remembered code.
  EXPECT_EQ((*child)->Wait(), 3);
  EXPECT_FALSE((*child)->Running());
  (*child)->Kill();  // harmless after the end
}

}  // namespace
}  // namespace nexadel::platform
