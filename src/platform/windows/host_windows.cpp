/*
 * Windows versions of several small host services: the computer's name, a check whether a process
 * runs, creation of a file that must not exist yet, and opening a URL in the browser. They are
 * independent of each other and share no state; each one closes the handles it opens itself.
 */
#include <windows.h>

#include <string>

#include "platform/browser.h"
#include "platform/private_file.h"
#include "platform/process.h"
#include "platform/process_alive.h"
#include "platform/system.h"
#include "platform/windows/utf16.h"

namespace nexadel::platform {

Result<std::string> HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 256] = {};
  // Capacity going in; on success, the length without the terminator.
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) {
    return std::unexpected(SystemError("GetComputerNameEx", {}, static_cast<int>(GetLastError())));
  }
  return Narrow(std::wstring_view(name, size));
}

bool ProcessRunning(int pid) {
  if (pid <= 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Access denied means the process exists but belongs to someone this process may not query.
  // Other errors count as not running.
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  // An ended process can still be opened while someone holds a handle to it, so the exit code
  // decides.
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

Result<bool> CreatePrivateFile(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A taken name is an ordinary outcome, false, and the existing file is left untouched.
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    return std::unexpected(SystemError("open", path, static_cast<int>(error)));
  }
  DWORD written = 0;
  // Empty content needs no write; a short write counts as a failure.
  const bool ok = bytes.empty() ||
                  (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                   written == bytes.size());
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(file);
  if (!ok) {
    // A partial file left behind would make the next attempt report the name as taken.
    DeleteFileW(path.c_str());
    return std::unexpected(SystemError("write", path, static_cast<int>(error)));
  }
  return true;
}

namespace detail {
std::expected<void, std::string> LaunchBrowser(const std::string& url) {
  wchar_t system_folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
  // On a buffer that is too small the call returns the size needed, so a length of MAX_PATH or
  // more means the name was not stored.
  if (length == 0 || length >= MAX_PATH) return std::unexpected(std::string("no se encontró la carpeta del sistema"));
  BackgroundOptions options;
  options.program = std::filesystem::path(std::wstring(system_folder, length)) / L"rundll32.exe";
  options.args = {"url.dll,FileProtocolHandler", url};
  auto child = StartBackground(options);
  if (!child) return std::unexpected(child.error().message);
  return {};
}
}  // namespace detail

}  // namespace nexadel::platform
