#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace nexadel::platform {

// Finds a program on the executable search path (PATH). `name` is taken as given
// (callers add the target's executable suffix where the name is a file name).
// kNotFound when no such program is there.
Result<std::filesystem::path> FindProgram(std::string_view name);

// A program of the operating system itself ("schtasks", "rundll32"): on Windows
// taken from the system folder (so that no other program of that name earlier on
// the search path runs), elsewhere found on the search path. `name` has no suffix.
Result<std::filesystem::path> FindSystemProgram(std::string_view name);

struct ProcessOptions {
  std::filesystem::path program;  // full path of the program
  std::vector<std::string> args;  // arguments after the program name
  std::filesystem::path working_directory;  // empty: the program's own
  // The child's environment: the program's own (unless `clear_environment`),
  // then each pair set (replacing a variable of the same name).
  bool clear_environment = false;
  std::vector<std::pair<std::string, std::string>> environment;
  // Bytes written to standard input, which is then closed. Nothing: the null device.
  std::optional<std::string> stdin_data;
  // Zero: no limit. When it runs out the whole process tree is killed.
  std::chrono::milliseconds timeout{0};
  // Standard error goes into the standard output capture, in the order written.
  bool merge_stderr = false;
  // At most this many bytes of each stream are kept; the rest is read and dropped.
  std::size_t max_output_bytes = SIZE_MAX;
  // Ends the run early when a stop is requested: the tree is killed before
  // request_stop returns, so a program that ends right after leaves nothing behind.
  std::stop_token stop;
};

struct ProcessResult {
  int exit_code = -1;        // -1 when ended by a signal
  int signal = 0;            // the signal that ended it (POSIX), else 0
  bool timed_out = false;    // the time limit ran out and the tree was killed
  bool stopped = false;      // the stop token fired and the tree was killed
  std::string stdout_data;
  std::string stderr_data;   // empty with merge_stderr
  // "exit status 2", "signal: killed": the Go-style text of the way it ended
  // ("exit status 0" for a success).
  std::string status_text() const;
  bool success() const { return exit_code == 0 && signal == 0; }
};

// Runs the program to its end. The error is the reason it could not be started
// (kNotFound for a missing program or folder, the system's kind otherwise).
Result<ProcessResult> RunProcess(const ProcessOptions& options);

// A child left running (a supervised service such as a tunnel client or a model
// server). Its output goes where the options say; stdin is the null device. It
// leads a process group of its own (POSIX) or a job object (Windows), so Kill ends
// everything it started. Destroying the object leaves the child running: end it
// with Kill, then Wait.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int Pid() const = 0;
  // Waits for the end; the exit code (-1 when ended by a signal).
  virtual int Wait() = 0;
  // Ends the whole process tree.
  virtual void Kill() = 0;
  virtual bool Running() = 0;
};

struct BackgroundOptions {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_directory;
  std::vector<std::pair<std::string, std::string>> environment;
  // Where standard output and standard error go: a file appended to, or the null device when empty.
  std::filesystem::path output_file;
  // Both go to this program's own standard error instead (output_file is then not used).
  bool output_to_stderr = false;
};

Result<std::unique_ptr<ChildProcess>> StartBackground(const BackgroundOptions& options);

}  // namespace nexadel::platform
