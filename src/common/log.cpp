#include "common/log.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "common/mutex.h"

namespace nexadel {
namespace {

namespace fs = std::filesystem;

// The file copy of the log, with its size kept so that the cap needs no stat per line.
struct LogFile {
  fs::path path;
  std::uint64_t cap_bytes = 0;
  std::uint64_t size = 0;
  std::ofstream out;
};

struct LogState {
  Mutex mutex;  // one line at a time, and the sink's replacement between lines
  std::function<void(std::string_view)> sink GUARDED_BY(mutex);
  std::optional<LogFile> file GUARDED_BY(mutex);
};

LogState& State() {
  static LogState state;
  return state;
}

Result<LogFile> OpenLogFile(const fs::path& path, std::uint64_t cap_bytes) {
  LogFile file{path, cap_bytes, 0, std::ofstream(path, std::ios::binary | std::ios::app)};
  if (!file.out) return std::unexpected(SystemError("open", path, errno));
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  file.size = ec ? 0 : size;
  return file;
}

// Moves a file that the line would take past its cap to "<file>.1" and starts a
// new one. False when the file cannot go on.
bool MakeRoom(LogFile& file, std::size_t line_size) {
  if (file.size == 0 || file.size + line_size <= file.cap_bytes) return true;
  file.out.close();
  fs::path older = file.path;
  older += ".1";
  std::error_code ec;
  fs::rename(file.path, older, ec);
  file.out.open(file.path, std::ios::binary | std::ios::app);
  std::error_code size_error;
  const auto size = fs::file_size(file.path, size_error);
  file.size = size_error ? 0 : size;
  return static_cast<bool>(file.out);
}

void WriteToFile(std::optional<LogFile>& file, const std::string& line) {
  if (!file) return;
  if (!MakeRoom(*file, line.size()) || !file->out.write(line.data(), static_cast<std::streamsize>(line.size())) ||
      !file->out.flush()) {
    file.reset();
    return;
  }
  file->size += line.size();
}

}  // namespace

void LogLine(std::string_view message) {
  LogState& state = State();
  std::string line(message);
  line += '\n';
  MutexLock lock(state.mutex);
  WriteToFile(state.file, line);
  if (state.sink) {
    state.sink(message);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  LogState& state = State();
  MutexLock lock(state.mutex);
  state.sink = std::move(sink);
}

Result<void> StartLogFile(const fs::path& path, std::uint64_t cap_bytes) {
  auto file = OpenLogFile(path, cap_bytes);
  if (!file) return std::unexpected(file.error());
  LogState& state = State();
  MutexLock lock(state.mutex);
  state.file = std::move(*file);
  return {};
}

void StopLogFile() {
  LogState& state = State();
  MutexLock lock(state.mutex);
  state.file.reset();
}

}  // namespace nexadel
