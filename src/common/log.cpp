#include "common/log.h"

#include <cstdio>
#include <string>

#include "common/mutex.h"

namespace nexadel {
namespace {

struct LogState {
  Mutex mutex;  // one line at a time, and the sink's replacement between lines
  std::function<void(std::string_view)> sink GUARDED_BY(mutex);
};

LogState& State() {
  static LogState state;
  return state;
}

}  // namespace

void LogLine(std::string_view message) {
  LogState& state = State();
  MutexLock lock(state.mutex);
  if (state.sink) {
    state.sink(message);
    return;
  }
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  LogState& state = State();
  MutexLock lock(state.mutex);
  state.sink = std::move(sink);
}

}  // namespace nexadel
