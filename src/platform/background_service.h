#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/process_launcher.h"

// The per-user background service that runs the installed program with "serve":
// a Windows scheduled task ("Nexadel", at boot and at log-on) or, on Linux, a
// systemd user unit ("nexadel.service") when a user manager answers, else a
// detached start that does not come back at log-on. Also the processes the
// installer and the self-update start and end.
namespace nexadel::platform {

// What registering the service achieved.
struct ServiceStart {
  bool starts_at_log_on = false;  // false: started now only (no manager to start it later)
};

// Registers the service for `executable serve` in the data folder, replacing an
// earlier one, and starts it now. Windows: writes "nexadel-task.xml" in the data
// folder and hands it to schtasks.
Result<ServiceStart> RegisterBackgroundService(ProcessLauncher& launcher, const std::filesystem::path& executable,
                                               const std::filesystem::path& data_directory);

// Asks the service manager to end the service's running instance; a missing
// service or manager is no error, and nothing is reported.
void StopBackgroundService(ProcessLauncher& launcher);

// Starts the installed instance again for when this one has ended (after a
// self-update): the service manager restarts it when this process is its
// instance; otherwise it is started detached.
Result<void> StartInstanceAgain(ProcessLauncher& launcher, const std::filesystem::path& executable,
                                const std::filesystem::path& data_directory);

// Starts a program that outlives this one and is not its child: a session of its
// own (POSIX) or detached from the console and the job (Windows), every standard
// stream on the null device, nothing else inherited.
Result<void> StartDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& working_directory);

// The program file that a running process executes (POSIX: /proc/<pid>/exe;
// Windows: its image name). Fails when the process is gone or cannot be looked at.
Result<std::filesystem::path> ProcessProgram(int pid);

// Ends a process: POSIX asks it to stop (SIGTERM) and kills it (SIGKILL) when it
// is still there after `grace`; Windows terminates it at once.
void EndProcess(int pid, std::chrono::milliseconds grace);

// The texts of the definitions, the same on every platform.
// "&", "<" and ">" as entities, in one pass; quotes stay.
std::string XmlEscape(std::string_view text);
// The Task Scheduler definition (schema 1.2) of the task, LF line ends.
std::string TaskDefinition(const std::filesystem::path& executable, const std::filesystem::path& data_directory);
// UTF-16 little-endian with the byte order mark first (surrogate pairs beyond
// the basic plane); invalid UTF-8 bytes become U+FFFD.
std::string EncodeUtf16Le(std::string_view utf8);
// The systemd user unit "nexadel.service".
std::string SystemdUserUnit(const std::filesystem::path& executable, const std::filesystem::path& data_directory);

}  // namespace nexadel::platform
