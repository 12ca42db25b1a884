#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shlobj.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/system.h"
#include "platform/windows/utf16.h"

namespace nexadel::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wide_name = Widen(name);
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
  std::wstring value(size, L'\0');
  const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  value.resize(written);
  return Narrow(value);
}

// The C runtime keeps a copy of the environment of its own (read by getenv and
// by _tzset for TZ): both are changed.
void SetEnv(const std::string& name, const std::string& value) {
  const std::wstring wide_name = Widen(name);
  const std::wstring wide_value = Widen(value);
  _wputenv_s(wide_name.c_str(), wide_value.c_str());
  // The runtime removes a variable given an empty value; the system keeps it.
  SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
}

void UnsetEnv(const std::string& name) {
  const std::wstring wide_name = Widen(name);
  _wputenv_s(wide_name.c_str(), L"");
  SetEnvironmentVariableW(wide_name.c_str(), nullptr);
}

Result<std::filesystem::path> HomeDirectory() {
  if (auto profile = GetEnv("USERPROFILE"); profile && !profile->empty()) return std::filesystem::path(Widen(*profile));
  PWSTR folder = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder))) {
    std::filesystem::path path(folder);
    CoTaskMemFree(folder);
    return path;
  }
  return Fail(ErrorKind::kNotFound, "%userprofile% is not defined");
}

std::filesystem::path ExecutableDirectory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      std::filesystem::path path(std::wstring(buffer.data(), length));
      std::error_code ec;
      auto resolved = std::filesystem::canonical(path, ec);
      return ec ? path : resolved;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path CurrentDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : cwd;
}

long CurrentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

bool FillRandom(std::span<std::byte> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ULONG step = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - filled, 1u << 30));
    const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data() + filled), step,
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) return false;
    filled += step;
  }
  return true;
}

namespace {

std::stop_source& ProgramStop() {
  static std::stop_source source;
  return source;
}

// Runs on a thread of its own: stops what the program runs (the stop ends child
// jobs before request_stop returns), then lets the default handler end the program.
// A stop watch's handler, registered later, is asked first and keeps the event.
BOOL WINAPI OnConsoleEvent(DWORD /*event*/) {
  ProgramStop().request_stop();
  return FALSE;
}

}  // namespace

void PrepareProcess() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

std::stop_token ProgramStopToken() { return ProgramStop().get_token(); }

}  // namespace nexadel::platform
