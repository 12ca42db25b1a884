/*
 * Words how a process ended, puts the real process functions behind the ProcessLauncher interface,
 * and adds a clock-driven time limit to a launcher's run. RunWithTimeLimit merges the caller's
 * stop and the deadline into one stop token, then tells from its own flag which of the two ended
 * the run.
 */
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
  // Zero and numbers past 15 have no name here: 9 gives "killed", 34 gives "signal 34".
  if (signal > 0 && static_cast<std::size_t>(signal) < kNames.size()) return std::string(kNames[signal]);
  return "signal " + std::to_string(signal);
}

}  // namespace

std::string ProcessResult::status_text() const {
  if (signal != 0) return "signal: " + SignalName(signal);
  return "exit status " + std::to_string(exit_code);
}

}  // namespace nexadel::platform

#include <atomic>
#include <thread>

#include "platform/process_launcher.h"

namespace nexadel::platform {
namespace {

class SystemProcessLauncher final : public ProcessLauncher {
 public:
  Result<ProcessResult> Run(const ProcessOptions& options) override { return RunProcess(options); }
  Result<std::unique_ptr<ChildProcess>> Start(const BackgroundOptions& options) override {
    return StartBackground(options);
  }
};

}  // namespace

ProcessLauncher& SystemLauncher() {
  static SystemProcessLauncher launcher;
  return launcher;
}

Result<ProcessResult> RunWithTimeLimit(ProcessLauncher& launcher, Clock& clock, ProcessOptions options,
                                       Clock::Duration limit) {
  if (limit <= Clock::Duration::zero()) return launcher.Run(options);
  const std::stop_token caller_stop = options.stop;
  std::stop_source end_run;
  // If the caller has already asked for a stop, this callback runs at once and the launcher gets a
  // token that is already stopped.
  std::stop_callback forward_caller_stop(caller_stop, [&end_run] { end_run.request_stop(); });
  std::atomic<bool> limit_reached{false};
  const Clock::TimePoint deadline = clock.Now() + limit;
  std::jthread watch([&](std::stop_token run_over) {
    if (clock.SleepUntil(deadline, run_over)) {
      // Set before the stop request, so the flag is there by the time the launcher reports a
      // stopped run.
      limit_reached = true;
      end_run.request_stop();
    }
  });
  options.stop = end_run.get_token();
  auto result = launcher.Run(options);
  watch.request_stop();
  watch.join();
  // A stop caused by the deadline is reported as a timeout: an 8 s run with a 5 s limit comes back
  // stopped and leaves as timed_out. If the caller asked for a stop too, the result stays stopped.
  if (result && result->stopped && limit_reached && !caller_stop.stop_requested()) {
    result->stopped = false;
    result->timed_out = true;
  }
  return result;
}

}  // namespace nexadel::platform
