#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.h"

namespace nexadel {

// The program's one log: each message is one line on standard error, with no
// prefix of any kind. Safe to call from several threads.
void LogLine(std::string_view message);

// Tests may capture the log; pass an empty function to restore standard error.
void SetLogSink(std::function<void(std::string_view)> sink);

inline constexpr std::uint64_t kLogFileCap = 10 * 1024 * 1024;

// From now on every line also goes to this file, appended (created with mode
// 0644 where the system keeps such bits). Before a line would take the file past
// `cap_bytes`, the file moves to "<file>.1" (replacing an older one) and a new one
// starts. When the file cannot be opened nothing changes and the error says why;
// a later write failure drops the file and the log goes on on standard error.
Result<void> StartLogFile(const std::filesystem::path& path, std::uint64_t cap_bytes = kLogFileCap);
// Lines go to standard error (or the sink) only again.
void StopLogFile();

// StartLogFile for the life of the object (when it could be opened).
class ScopedLogFile {
 public:
  explicit ScopedLogFile(const std::filesystem::path& path, std::uint64_t cap_bytes = kLogFileCap)
      : started_(StartLogFile(path, cap_bytes)) {}
  ~ScopedLogFile() {
    if (started_) StopLogFile();
  }
  ScopedLogFile(const ScopedLogFile&) = delete;
  ScopedLogFile& operator=(const ScopedLogFile&) = delete;
  const Result<void>& started() const { return started_; }

 private:
  Result<void> started_;
};

}  // namespace nexadel
