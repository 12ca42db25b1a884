#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/stop_signal.h"
#include "platform/system.h"

namespace nexadel::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

Result<std::filesystem::path> HomeDirectory() {
  if (const char* home = ::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::filesystem::path(entry->pw_dir);
  }
  return Fail(ErrorKind::kNotFound, "$HOME is not defined");
}

bool FillRandom(std::span<std::byte> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

std::filesystem::path ExecutableDirectory() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

std::filesystem::path CurrentDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : cwd;
}

long CurrentProcessId() { return static_cast<long>(::getpid()); }

namespace {

std::stop_source& ProgramStop() {
  static std::stop_source source;
  return source;
}

// The ending signals are blocked in every thread (children get a clear mask) and
// taken by one thread. While a stop watch lives (serve), the signal goes to it and
// the program ends its own way; otherwise the thread stops what the program runs
// (the stop kills child trees before request_stop returns), then lets the signal
// end the program.
void WatchEndingSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal);
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::thread([ending] {
    int signal = 0;
    while (true) {
      if (::sigwait(&ending, &signal) != 0) continue;
      if (!detail::ForwardToStopWatch()) break;
    }
    ProgramStop().request_stop();
    ::signal(signal, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    ::raise(signal);
  }).detach();
}

}  // namespace

void PrepareProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  WatchEndingSignals();
}

std::stop_token ProgramStopToken() { return ProgramStop().get_token(); }

}  // namespace nexadel::platform
