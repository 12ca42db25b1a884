#pragma once

#include <memory>

#include "common/clock.h"
#include "common/error.h"
#include "platform/process.h"

namespace nexadel::platform {

// Starting child processes, behind an interface so that supervisors and tools can
// be tested with a launcher that records or scripts what would run.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Runs a program to its end (see RunProcess).
  virtual Result<ProcessResult> Run(const ProcessOptions& options) = 0;
  // Starts a program left running (see StartBackground).
  virtual Result<std::unique_ptr<ChildProcess>> Start(const BackgroundOptions& options) = 0;
};

// The launcher of real child processes. Shared by the whole process.
ProcessLauncher& SystemLauncher();

// Runs the program through `launcher` with a time limit kept on `clock`, so that
// a test can run the limit out on simulated time: when `limit` passes first, the
// whole tree is killed and the result says `timed_out`. `options.stop` still ends
// the run early (`stopped`). A zero limit is no limit.
Result<ProcessResult> RunWithTimeLimit(ProcessLauncher& launcher, Clock& clock, ProcessOptions options,
                                       Clock::Duration limit);

}  // namespace nexadel::platform
