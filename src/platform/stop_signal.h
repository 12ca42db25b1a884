#pragma once

#include <functional>
#include <memory>

#include "common/error.h"

namespace nexadel::platform {

// While a watch lives, the process's stop requests no longer end it: each one
// calls `on_stop` instead, on a thread of the watch (never inside a signal
// handler). POSIX: SIGINT and SIGTERM. Windows: Ctrl-C, Ctrl-Break, closing the
// console, log-off and shut-down (for the last three the system ends the process
// shortly after, whatever happens). Destroying the watch restores the default.
// One watch at a time per process.
class StopSignalWatch {
 public:
  virtual ~StopSignalWatch() = default;
};

Result<std::unique_ptr<StopSignalWatch>> WatchStopSignals(std::function<void()> on_stop);

namespace detail {
// POSIX: hands a stop request taken outside a signal handler (the program's
// signal thread, see PrepareProcess) to the active watch; false when none is.
bool ForwardToStopWatch();
}  // namespace detail

}  // namespace nexadel::platform
