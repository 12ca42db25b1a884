#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "common/error.h"
#include "config/app_config.h"
#include "platform/process_launcher.h"

// The `install` command: turns a downloaded copy of the program into the
// per-user background service of the data folder.
namespace nexadel::install {

struct Options {
  platform::ProcessLauncher* launcher = &platform::SystemLauncher();
  // The program to install; empty: the running one (links resolved).
  std::filesystem::path executable;
  // The library folder that ships beside the program; nothing: the usual search.
  std::optional<std::filesystem::path> package_library;
  std::chrono::milliseconds health_deadline{20'000};
  std::chrono::milliseconds health_pause{300};
  // How long a recorded instance may take to stop in order before it is killed.
  std::chrono::milliseconds stop_grace{5'000};
};

// Stops a recorded instance and the service's, copies the program and the
// library into the data folder, records the tunnel device, pins the port, fetches
// the code index program (a warning on `err` when that fails), registers and
// starts the background service and waits for its health check; then prints the
// MCP address, the login hint, the library and the log file on `out`. Traced as
// "instalar nexadel".
Result<void> Install(const config::AppConfig& config, std::ostream& out, std::ostream& err,
                     const Options& options = {});

// The steps, open for tests.
namespace detail {

// Both paths made absolute (else cleaned lexically) and compared byte for byte.
bool SamePath(const std::filesystem::path& a, const std::filesystem::path& b);
// ".git", "node_modules" and "dist".
bool SkipDirectory(std::string_view name);
// Creates the parents, copies the bytes, sets the bits.
Result<void> CopyFile(const std::filesystem::path& source, const std::filesystem::path& target,
                      std::filesystem::perms mode);
// Copies a tree in name order: skipped folders below the root and links left out,
// folders 0755, files 0644; files only in the target stay.
Result<void> CopyTree(const std::filesystem::path& source, const std::filesystem::path& target);
// Whether a program file is one of this system's executables ("nexadel", "nexadel.exe",
// and the names it takes during an update).
bool IsNexadelProgram(const std::filesystem::path& program);
// Ends the instance whose id the pid file holds, when it runs one of this system's
// executables and is not this process; true when one was ended.
bool StopRecordedProcess(const std::filesystem::path& pid_file, long own_pid, std::chrono::milliseconds grace);
// Asks "/health" on the port until it answers 200 or the deadline passes; prints
// the "Scripts: <n>. Codebase memory: <status>" line on success.
Result<void> WaitForHealth(int port, std::ostream& out, std::chrono::milliseconds deadline,
                           std::chrono::milliseconds pause);

}  // namespace detail
}  // namespace nexadel::install
