#include <fcntl.h>
#include <windows.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/file_io.h"

namespace nexadel::platform {

Result<bool> MoveUnlessTaken(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move is refused when the name is taken.
  if (MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  return std::unexpected(SystemError("rename", to, static_cast<int>(error)));
}

Result<void> AppendInOneWrite(const std::filesystem::path& path, std::string_view bytes) {
  // FILE_APPEND_DATA alone: every write lands at the end of the file, whoever else appends.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(SystemError("open", path, static_cast<int>(GetLastError())));
  std::size_t written = 0;
  DWORD error = 0;
  while (written < bytes.size()) {
    const std::size_t left = bytes.size() - written;
    const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD done = 0;
    if (!WriteFile(file, bytes.data() + written, chunk, &done, nullptr) || done == 0) {
      error = GetLastError();
      if (error == 0) error = ERROR_WRITE_FAULT;
      break;
    }
    written += done;
  }
  CloseHandle(file);
  if (error != 0) return std::unexpected(SystemError("write", path, static_cast<int>(error)));
  return {};
}

Result<std::string> ReadFileDirect(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(SystemError("open", path, static_cast<int>(GetLastError())));
  std::string content;
  char buffer[16 * 1024];
  DWORD error = 0;
  while (true) {
    DWORD done = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &done, nullptr)) {
      error = GetLastError();
      break;
    }
    if (done == 0) break;
    content.append(buffer, done);
  }
  CloseHandle(file);
  if (error != 0) return std::unexpected(SystemError("read", path, static_cast<int>(error)));
  return content;
}

std::optional<FileStamp> StampOf(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
  // 100-nanosecond intervals since 1601.
  constexpr std::int64_t kFrom1601To1970 = 116'444'736'000'000'000;
  const std::int64_t ticks =
      (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  FileStamp stamp;
  stamp.modified_ns = (ticks - kFrom1601To1970) * 100;
  stamp.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return stamp;
}

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  const std::string_view text(mode);
  const bool update = text.find('+') != std::string_view::npos;
  int flags = _O_BINARY | _O_NOINHERIT;
  switch (text.empty() ? '\0' : text.front()) {
    case 'r':
      flags |= update ? _O_RDWR : _O_RDONLY;
      break;
    case 'w':
      flags |= (update ? _O_RDWR : _O_WRONLY) | _O_CREAT | _O_TRUNC;
      break;
    case 'a':
      flags |= (update ? _O_RDWR : _O_WRONLY) | _O_CREAT | _O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  // The C runtime of the system does not know "x": the exclusive creation is
  // asked of the system itself.
  if (text.find('x') != std::string_view::npos) flags |= _O_EXCL;
  const int fd = _wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    // An exclusive creation over a folder is refused as "access denied": it is
    // something already there all the same.
    if ((flags & _O_EXCL) != 0 && errno == EACCES && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      errno = EEXIST;
    }
    return nullptr;
  }
  std::string stream_mode;
  for (const char c : text) {
    if (c != 'x') stream_mode += c;
  }
  std::FILE* file = _fdopen(fd, stream_mode.c_str());
  if (file == nullptr) _close(fd);
  return file;
}

namespace {

// The devices every folder holds, by the part of a name before its first dot
// (trailing spaces dropped), in any case: "con", "NUL.txt", "com1 .log".
bool IsDeviceStem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$") {
    return true;
  }
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(stem).substr(3);
  // A digit, or a superscript one, two or three (U+00B9, U+00B2, U+00B3).
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" || number == "\xC2\xB2" ||
         number == "\xC2\xB3";
}

}  // namespace

bool NameOpensItself(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  for (const unsigned char c : name) {
    if (c < 0x20 || std::string_view(":<>\"|?*/\\").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return !IsDeviceStem(name);
}

}  // namespace nexadel::platform
