#include "platform/process.h"

#include <array>
#include <string_view>

namespace nexadel::platform {
namespace {

// The names Go gives the classic signals, so that status texts read the same.
std::string SignalName(int signal) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
  };
  if (signal > 0 && static_cast<std::size_t>(signal) < kNames.size()) return std::string(kNames[signal]);
  return "signal " + std::to_string(signal);
}

}  // namespace

std::string ProcessResult::status_text() const {
  if (signal != 0) return "signal: " + SignalName(signal);
  return "exit status " + std::to_string(exit_code);
}

}  // namespace nexadel::platform

#include "platform/process_launcher.h"

namespace nexadel::platform {
namespace {

class SystemProcessLauncher final : public ProcessLauncher {
 public:
  Result<ProcessResult> Run(const ProcessOptions& options) override {
    auto result = RunProcess(options);
    if (!result) return Fail(ErrorKind::kUnavailable, std::move(result.error()));
    return std::move(*result);
  }
  Result<std::unique_ptr<ChildProcess>> Start(const BackgroundOptions& options) override {
    auto child = StartBackground(options);
    if (!child) return Fail(ErrorKind::kUnavailable, std::move(child.error()));
    return std::move(*child);
  }
};

}  // namespace

ProcessLauncher& SystemLauncher() {
  static SystemProcessLauncher launcher;
  return launcher;
}

}  // namespace nexadel::platform
