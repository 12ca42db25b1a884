#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/system.h"

namespace nexadel::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

std::expected<std::filesystem::path, std::string> HomeDirectory() {
  if (const char* home = ::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::unexpected(std::string("$HOME is not defined"));
}

std::filesystem::path ExecutableDirectory() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

std::filesystem::path CurrentDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : cwd;
}

void PrepareProcess() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace nexadel::platform

namespace nexadel::platform {

int ProcessId() { return static_cast<int>(::getpid()); }

std::expected<std::string, std::string> HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::unexpected(std::string("gethostname: ") + std::strerror(errno));
  return std::string(name);
}

}  // namespace nexadel::platform
