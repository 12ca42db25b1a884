#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shlobj.h>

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

std::expected<std::filesystem::path, std::string> HomeDirectory() {
  if (auto profile = GetEnv("USERPROFILE"); profile && !profile->empty()) return std::filesystem::path(Widen(*profile));
  PWSTR folder = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder))) {
    std::filesystem::path path(folder);
    CoTaskMemFree(folder);
    return path;
  }
  return std::unexpected(std::string("%userprofile% is not defined"));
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

std::filesystem::path CurrentDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : cwd;
}

void PrepareProcess() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace nexadel::platform

namespace nexadel::platform {

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

std::expected<std::string, std::string> HostName() {
  std::vector<wchar_t> name(256);
  DWORD size = static_cast<DWORD>(name.size());
  if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
    if (GetLastError() != ERROR_MORE_DATA) return std::unexpected("GetComputerNameEx: error " + std::to_string(GetLastError()));
    name.resize(size);
    if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
      return std::unexpected("GetComputerNameEx: error " + std::to_string(GetLastError()));
    }
  }
  return Narrow(std::wstring_view(name.data(), size));
}

}  // namespace nexadel::platform
