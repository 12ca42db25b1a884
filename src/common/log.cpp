#include "common/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace nexadel {
namespace {
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
}  // namespace

void LogLine(std::string_view message) {
  std::lock_guard lock(LogMutex());
  if (Sink()) {
    Sink()(message);
    return;
  }
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(LogMutex());
  Sink() = std::move(sink);
}

}  // namespace nexadel
