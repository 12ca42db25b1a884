/*
 * Runs a small helper program through the Windows process functions and checks what comes back:
 * exit codes, arguments, streams, environment, working folder, time limits and stop requests. Most
 * run tests build their options with Child, whose first argument picks what the helper does, and
 * call MustRun, or RunProcess where a failure is expected. Further tests cover the search for
 * programs and background processes. Temporary folders and scoped environment variables keep each
 * test's changes to itself.
 */
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/background_service.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace nexadel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nexadel::testing::ScopedEnv;
using nexadel::testing::TempDir;
using nexadel::testing::WriteTestFile;

const fs::path kChild = NEXADEL_PROCESS_CHILD;

ProcessOptions Child(std::vector<std::string> args) {
  ProcessOptions options;
  options.program = kChild;
  options.args = std::move(args);
  return options;
}

// A failed start is recorded without ending the test, and a default result is returned in its
// place, so callers can read the fields without a check of their own.
ProcessResult MustRun(const ProcessOptions& options) {
  auto result = RunProcess(options);
  EXPECT_TRUE(result.has_value()) << result.error();
  return result.value_or(ProcessResult{});
}

// Splits at each newline and drops a carriage return before it. A final newline adds no empty last
// line, but inner empty lines stay: "a\n\nb\n" gives "a", "" and "b", which lets an empty argument
// be compared too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// An id that cannot be opened counts as ended. Otherwise the process gets up to 5 seconds, since
// termination need not be complete when the run that caused it returns.
bool ProcessEnded(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool ended = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

TEST(WindowsProcessTest, ReportsTheExitCode) {
  for (const int code : {0, 1, 3, 255}) {
    SCOPED_TRACE(code);
    const auto result = MustRun(Child({"exit", std::to_string(code)}));
    EXPECT_EQ(result.exit_code, code);
    EXPECT_EQ(result.success(), code == 0);
    EXPECT_EQ(result.status_text(), "exit status " + std::to_string(code));
  }
}

TEST(WindowsProcessTest, ArgumentsArriveExactlyAsGiven) {
  // The values mix spaces, an empty argument, quotes, backslashes before a quote or at the end,
  // and characters special to the command processor. None may hold a newline, because the helper
  // prints one argument per line.
  const std::vector<std::string> args = {
      "simple", "con espacio", "", "comillas \"dentro\"", "barra\\", "barras\\\\\"", "\\\\servidor\\carpeta",
      "a\tb", "año ñandú", "%PATH%", "&|<>^",
  };
  std::vector<std::string> call = {"args"};
  call.insert(call.end(), args.begin(), args.end());
  const auto result = MustRun(Child(call));
  EXPECT_EQ(Lines(result.stdout_data), args);
}

TEST(WindowsProcessTest, StandardInputIsFedWholeThenClosed) {
  std::string input;
  // The helper writes each block back before it reads the next. A parent that fed these 3 MB
  // before reading any output would fill both pipes and block for good.
  for (int i = 0; input.size() < 3'000'000; ++i) input += "línea " + std::to_string(i) + "\n";
  auto options = Child({"echo"});
  options.stdin_data = input;
  const auto result = MustRun(options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_data, input);

  // An empty string is still input that was given, so it differs from the reset below; the helper
  // must see the end of input at once in both cases.
  options.stdin_data = "";
  EXPECT_EQ(MustRun(options).stdout_data, "");
  options.stdin_data.reset();  // the null device
  EXPECT_EQ(MustRun(options).stdout_data, "");
}

TEST(WindowsProcessTest, LargeOutputOnBothStreamsIsCapturedWithoutDeadlock) {
  // The helper alternates 1000-byte blocks between the two streams, so reading one to its end
  // before the other would leave it stuck on a full pipe.
  const auto result = MustRun(Child({"spam", "2000000"}));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_data.size(), 2'000'000u);
  EXPECT_EQ(result.stderr_data.size(), 2'000'000u);

  auto merged = Child({"spam", "100000"});
  merged.merge_stderr = true;
  // Both streams land in one: 100,000 bytes from each make 200,000.
  EXPECT_EQ(MustRun(merged).stdout_data.size(), 200'000u);

  auto capped = Child({"spam", "1000000"});
  // The cap holds for each stream on its own and only limits what is kept. The helper still writes
  // its 1,000,000 bytes to both and exits with 0, so the surplus has to be read and dropped.
  capped.max_output_bytes = 1000;
  const auto kept = MustRun(capped);
  EXPECT_EQ(kept.exit_code, 0);
  EXPECT_EQ(kept.stdout_data.size(), 1000u);
  EXPECT_EQ(kept.stderr_data.size(), 1000u);
}

TEST(WindowsProcessTest, EnvironmentIsInheritedExtendedOverriddenOrCleared) {
  ScopedEnv inherited("NEXADEL_PRUEBA_HEREDADA", "heredada");
  auto options = Child({"env", "NEXADEL_PRUEBA_HEREDADA"});
  EXPECT_EQ(MustRun(options).stdout_data, "heredada\n");

  // Names are compared without regard to case, as Windows does.
  options.environment = {{"nexadel_prueba_heredada", "cambiada"}};
  EXPECT_EQ(MustRun(options).stdout_data, "cambiada\n");

  options.environment = {{"NEXADEL_PRUEBA_NUEVA", "valor con ñ"}};
  options.args = {"env", "NEXADEL_PRUEBA_NUEVA"};
  EXPECT_EQ(MustRun(options).stdout_data, "valor con ñ\n");

  // With no additions and nothing inherited, the variable that the previous run found must now be
  // unknown to the helper.
  options.clear_environment = true;
  options.environment = {};
  EXPECT_EQ(MustRun(options).stdout_data, "<unset>\n");
}

TEST(WindowsProcessTest, RunsInTheWorkingFolderWhateverItsName) {
  TempDir temp;
  const fs::path folder = temp.path() / u8"carpeta de José";
  fs::create_directories(folder);
  auto options = Child({"cwd"});
  options.working_directory = folder;
  const auto result = MustRun(options);
  const std::string printed = Lines(result.stdout_data).at(0);
  // The helper prints UTF-8, so the bytes go through u8string; a plain string would be read in the
  // active code page and could garble the accent. The folders are compared by identity because one
  // folder can be spelled in several ways.
  EXPECT_TRUE(fs::equivalent(fs::path(std::u8string(printed.begin(), printed.end())), folder)) << printed;

  options.working_directory = temp.path() / "no_existe";
  const auto missing = RunProcess(options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("no_existe"), std::string::npos) << missing.error();
}

TEST(WindowsProcessTest, TimeLimitEndsTheWholeTree) {
  auto options = Child({"tree", "60000"});
  // The limit has to leave the helper time to start its own child and print that child's id, which
  // is read from the captured output below.
  options.timeout = 500ms;
  const auto result = MustRun(options);
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.success());
  const auto lines = Lines(result.stdout_data);
  ASSERT_FALSE(lines.empty());
  // The printed id belongs to the grandchild. It would sleep for 60 seconds by itself, so its
  // early end shows that the limit reached beyond the direct child.
  EXPECT_TRUE(ProcessEnded(static_cast<DWORD>(std::stoul(lines[0]))));
}

TEST(WindowsProcessTest, StopRequestEndsTheRun) {
  std::stop_source stop;
  auto options = Child({"sleep", "60000"});
  options.stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto result = MustRun(options);
  stopper.join();
  EXPECT_TRUE(result.stopped);
  EXPECT_FALSE(result.timed_out);
}

TEST(WindowsProcessTest, ReportsWhyAProgramCannotStart) {
  TempDir temp;
  // This file exists but holds plain text, so the failure comes from starting it and not from
  // looking it up; the other two cases fail on a missing file and an empty name.
  WriteTestFile(temp / "no_es_programa.exe", "texto");
  const struct {
    fs::path program;
    std::string expected;
  } cases[] = {
      {temp / "no_existe.exe", "no existe el archivo o la carpeta"},
      {temp / "no_es_programa.exe", "no se pudo iniciar"},
      {"", "falta el programa que iniciar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    ProcessOptions options;
    options.program = c.program;
    const auto result = RunProcess(options);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find(c.expected), std::string::npos) << result.error();
  }
}

TEST(WindowsProcessTest, BatchFilesRefuseArgumentsThatTheCommandProcessorWouldReadAsCommands) {
  TempDir temp;
  WriteTestFile(temp / "script.cmd", "@echo %~1\r\n");
  ProcessOptions options;
  options.program = temp / "script.cmd";
  // Each argument has a character that the command processor treats specially even inside a batch
  // call, so the run must be refused with an error that quotes the argument.
  for (const char* arg : {"a&calc", "a|b", "%PATH%", "a\"b", "x>archivo"}) {
    SCOPED_TRACE(arg);
    options.args = {arg};
    const auto result = RunProcess(options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "argumento no admitido por un archivo por lotes: " + std::string(arg));
  }
  EXPECT_FALSE(fs::exists(temp / "archivo"));
}

TEST(WindowsFindProgramTest, FollowsPathextOnAbsoluteSearchPathEntries) {
  TempDir temp;
  fs::create_directories(temp / "primero");
  fs::create_directories(temp / "segundo");
  fs::copy_file(kChild, temp / "segundo" / "herramienta.exe");
  WriteTestFile(temp / "segundo" / "herramienta.cmd", "@exit 0\r\n");
  WriteTestFile(temp / "primero" / "herramienta", "sin extensión: no es un programa");
  // The search path holds a relative entry, a folder whose only match has no extension, an empty
  // entry and the folder with the real program. That last folder offers .exe and .cmd; .EXE comes
  // first in PATHEXT, so the .exe must win.
  ScopedEnv path("PATH", ("relativa;" + (temp / "primero").string() + ";;" + (temp / "segundo").string()).c_str());
  ScopedEnv pathext("PATHEXT", ".COM;.EXE;.BAT;.CMD");

  const auto found = FindProgram("herramienta");
  ASSERT_TRUE(found.has_value()) << found.error();
  // The extension is PATHEXT's, in its case: the file system ignores case.
  EXPECT_TRUE(fs::equivalent(*found, temp / "segundo" / "herramienta.exe")) << found->string();
  EXPECT_EQ(found->parent_path().filename(), "segundo");

  // A name that already carries its extension picks that very file, although the .exe stands
  // earlier in PATHEXT.
  const auto by_extension = FindProgram("herramienta.cmd");
  ASSERT_TRUE(by_extension.has_value());
  EXPECT_EQ(by_extension->filename(), "herramienta.cmd");

  fs::create_directories(temp / "relativa");
  fs::copy_file(kChild, temp / "relativa" / "solo_aqui.exe");
  const fs::path before = fs::current_path();
  fs::current_path(temp.path());
  // The current folder now really contains "relativa" with the program in it, so a search that
  // honoured relative entries would find it.
  EXPECT_FALSE(FindProgram("solo_aqui").has_value());
  fs::current_path(before);

  const auto missing = FindProgram("no_existe_en_ningun_lado");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "no se encontró el programa no_existe_en_ningun_lado en PATH");
}

TEST(WindowsFindProgramTest, SystemProgramsComeFromTheSystemFolderWhateverThePath) {
  TempDir temp;
  // A decoy with the system program's name sits in the only folder on PATH, so a lookup that used
  // PATH would return the decoy.
  fs::copy_file(kChild, temp / "cmd.exe");
  ScopedEnv path("PATH", temp.path().string().c_str());
  const auto cmd = FindSystemProgram("cmd");
  ASSERT_TRUE(cmd.has_value()) << cmd.error();
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  EXPECT_TRUE(fs::equivalent(*cmd, fs::path(std::wstring(system, length)) / L"cmd.exe"));
  EXPECT_FALSE(FindSystemProgram("no_existe_en_el_sistema").has_value());
}

TEST(WindowsBackgroundTest, OutputIsAppendedAndKillOrEndProcessEndsIt) {
  TempDir temp;
  WriteTestFile(temp / "salida.txt", "antes\n");
  BackgroundOptions options;
  options.program = kChild;
  options.args = {"args", "uno"};
  options.output_file = temp / "salida.txt";
  auto quick = StartBackground(options);
  ASSERT_TRUE(quick.has_value()) << quick.error();
  EXPECT_EQ((*quick)->Wait(), 0);
  // The file's earlier line must survive, which shows that the output is added at the end and the
  // file is not truncated.
  EXPECT_EQ(nexadel::testing::ReadTestFile(temp / "salida.txt"), "antes\nuno\n");

  options.args = {"tree", "60000"};
  options.output_file.clear();
  auto killed = StartBackground(options);
  ASSERT_TRUE(killed.has_value()) << killed.error();
  EXPECT_TRUE((*killed)->Running());
  (*killed)->Kill();
  (*killed)->Wait();
  EXPECT_FALSE((*killed)->Running());

  options.args = {"sleep", "60000"};
  auto ended = StartBackground(options);
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EndProcess((*ended)->Pid(), std::chrono::milliseconds(0));
  (*ended)->Wait();
  EXPECT_FALSE((*ended)->Running());
}

}  // namespace
}  // namespace nexadel::platform
