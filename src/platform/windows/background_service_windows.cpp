/*
 * Runs the program as a scheduled task and handles processes by id. Registration writes an XML
 * definition into the data folder, has schtasks create the task from it and then starts it; each
 * schtasks call goes through the given launcher, so it can be scripted. Starting another instance
 * bypasses the scheduler and creates a detached process directly. Failures come back as errors,
 * except in the two functions that stop something, which report nothing.
 */
#include <windows.h>

#include <cwctype>
#include <string>

#include "common/files.h"
#include "platform/background_service.h"
#include "platform/system.h"
#include "platform/windows/command_line.h"
#include "platform/windows/windows_error.h"

namespace nexadel::platform {
namespace {

namespace fs = std::filesystem;
// Applies to each schtasks call, so a registration, which makes two, can take up to 120 seconds in
// them.
constexpr auto kSchtasksLimit = std::chrono::seconds(60);
constexpr const char* kTaskName = "Nexadel";

// Runs schtasks with the arguments; its output is discarded.
Result<void> Schtasks(ProcessLauncher& launcher, std::vector<std::string> args) {
  // From the system folder: a program of that name earlier on the search path
  // must not be the one that registers the task.
  auto schtasks = FindSystemProgram("schtasks");
  if (!schtasks) return std::unexpected(schtasks.error());
  ProcessOptions options;
  options.program = *schtasks;
  options.args = std::move(args);
  options.timeout = kSchtasksLimit;
  options.max_output_bytes = 0;
  // Names the subcommand in the error, as in "schtasks /Create: ...", so args must hold at least
  // one element.
  const std::string what = "schtasks " + options.args.front();
  auto run = launcher.Run(options);
  if (!run) return std::unexpected(run.error());
  if (!run->success()) return Fail(ErrorKind::kUnavailable, what + ": " + run->status_text());
  return {};
}

}  // namespace

Result<ServiceStart> RegisterBackgroundService(ProcessLauncher& launcher, const fs::path& executable,
                                               const fs::path& data_directory) {
  const fs::path definition = data_directory / "nexadel-task.xml";
  if (auto written = WriteWholeFile(definition, EncodeUtf16Le(TaskDefinition(executable, data_directory))); !written) {
    return std::unexpected(written.error());
  }
  // /F overwrites a task of the same name, which lets registration be repeated.
  if (auto created = Schtasks(launcher, {"/Create", "/TN", kTaskName, "/XML", PathText(definition), "/F"}); !created) {
    return std::unexpected(created.error());
  }
  // Creating the task does not start it, so it is run now as well. If this fails, the task stays
  // registered.
  if (auto run = Schtasks(launcher, {"/Run", "/TN", kTaskName}); !run) return std::unexpected(run.error());
  return ServiceStart{.starts_at_log_on = true};
}

// Ends the running instance but leaves the task registered. The result is dropped, so a missing or
// idle task is no error for the caller.
void StopBackgroundService(ProcessLauncher& launcher) { (void)Schtasks(launcher, {"/End", "/TN", kTaskName}); }

Result<void> StartInstanceAgain(ProcessLauncher&, const fs::path& executable, const fs::path& data_directory) {
  // The task ignores a start while its instance still runs, and this process is
  // that instance until it exits: the new one is started on its own.
  return StartDetached(executable, {"serve"}, data_directory);
}

Result<void> StartDetached(const fs::path& program, const std::vector<std::string>& args,
                           const fs::path& working_directory) {
  auto command_line = WindowsCommandLine(program, args);
  if (!command_line) return std::unexpected(command_line.error());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // A null directory makes the child inherit this process's current directory.
  const wchar_t* directory = working_directory.empty() ? nullptr : working_directory.c_str();
  // The child gets no console from this process, and its own group keeps it out of a Ctrl+C meant
  // for this one.
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  BOOL started = CreateProcessW(program.c_str(), command_line->data(), nullptr, nullptr, FALSE,
                                flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, directory, &startup, &info);
  if (!started && GetLastError() == ERROR_ACCESS_DENIED) {
    // A job that does not allow breaking away: the program stays in it.
    started = CreateProcessW(program.c_str(), command_line->data(), nullptr, nullptr, FALSE, flags, nullptr, directory,
                             &startup, &info);
  }
  if (!started) {
    // Read first, because the calls that build the message could overwrite the thread's last
    // error.
    const DWORD error = GetLastError();
    return std::unexpected(WindowsError("CreateProcessW", program, error,
                                        "no se pudo iniciar " + PathText(program) + ": " +
                                            WindowsErrorText(error, ErrorWording::kSpanish)));
  }
  // Closing the handles does not end the child; it only gives up this process's references to it.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

Result<fs::path> ProcessProgram(int pid) {
  if (pid <= 0) return Fail(ErrorKind::kInvalidArgument, "pid inválido");
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr)
    return std::unexpected(WindowsError("OpenProcess", fs::path(), GetLastError(), "OpenProcess"));
  // Room for the longest extended-length path. `length` goes in as the capacity and comes back as
  // the characters written without the terminator, hence the resize below.
  std::wstring name(32768, L'\0');
  DWORD length = static_cast<DWORD>(name.size());
  const BOOL queried = QueryFullProcessImageNameW(process, 0, name.data(), &length);
  // Saved before CloseHandle, which may change it.
  const DWORD error = GetLastError();
  CloseHandle(process);
  if (!queried)
    return std::unexpected(WindowsError("QueryFullProcessImageNameW", fs::path(), error, "QueryFullProcessImageNameW"));
  name.resize(length);
  return fs::path(name);
}

// The grace period is ignored: the process is ended at once with exit code 1 and gets no chance to
// clean up. Ids of 0 or less and processes that cannot be opened are skipped silently.
void EndProcess(int pid, std::chrono::milliseconds) {
  if (pid <= 0) return;
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  CloseHandle(process);
}

}  // namespace nexadel::platform
