// The words and the kind of Windows error codes (GetLastError), the Windows twin of
// the errno wording in common/error.h.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "platform/windows/utf16.h"

namespace nexadel::platform {

inline ErrorKind KindOfWindowsError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
      return ErrorKind::kNotFound;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return ErrorKind::kInvalidArgument;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return ErrorKind::kBusy;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return ErrorKind::kTimeout;
    case ERROR_OPERATION_ABORTED:
    case ERROR_CANCELLED:
      return ErrorKind::kCancelled;
    default:
      return ErrorKind::kIo;
  }
}

// The system's message for the code, without its trailing period and line break.
inline std::string FormattedMessage(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) return "error " + std::to_string(error);
  return Narrow(message);
}

// The one place where Windows error codes are worded: the system's text (file
// errors), or Spanish for the codes a child-process start meets most and the
// formatted system message for the rest (process errors).
inline std::string WindowsErrorText(DWORD error, ErrorWording wording) {
  if (wording == ErrorWording::kSystem) {
    return std::error_code(static_cast<int>(error), std::system_category()).message();
  }
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no existe el archivo o la carpeta";
    case ERROR_ACCESS_DENIED:
      return "permiso denegado";
    case ERROR_BAD_EXE_FORMAT:
      return "formato de ejecutable no válido";
    case ERROR_DIRECTORY:
      return "no es una carpeta";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "memoria insuficiente";
    default:
      return FormattedMessage(error);
  }
}

// The detail of a failed call behind the caller's message.
inline Error WindowsError(std::string_view operation, const std::filesystem::path& path, DWORD error,
                          std::string message) {
  return Error{.kind = KindOfWindowsError(error),
               .message = std::move(message),
               .operation = std::string(operation),
               .path = path,
               .system_error = static_cast<int>(error)};
}

}  // namespace nexadel::platform
