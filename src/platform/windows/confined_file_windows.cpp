/*
 * Writes new files below a fixed root folder and refuses relative paths that would lead out of it.
 * OpenConfinedRoot opens the folder and hands its handle to the object, which keeps it until
 * destruction. Each write first splits and checks the whole path, then walks down from the root
 * creating missing folders, and finally creates the file, so a path refused for its text leaves
 * nothing on disk.
 */
#include <windows.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/confined_file.h"
#include "platform/windows/utf16.h"
#include "platform/windows/windows_error.h"

namespace nexadel::platform {
namespace {

constexpr std::string_view kEscapes = "path escapes from parent";

// "<op> <path>: <reason>" for a refusal of ours.
std::unexpected<Error> Refusal(std::string_view op, std::string_view path, std::string_view reason) {
  return Fail(ErrorKind::kInvalidArgument, std::string(op) + " " + std::string(path) + ": " + std::string(reason));
}

// "<op> <path>: <system text>" for a failed call.
std::unexpected<Error> Failure(std::string_view op, std::string_view path, DWORD error) {
  return std::unexpected(
      WindowsError(op, std::filesystem::path(Widen(path)), error,
                   std::string(op) + " " + std::string(path) + ": " + WindowsErrorText(error, ErrorWording::kSystem)));
}

// Components that could leave the folder or name something else than a plain entry
// (a drive, an alternate data stream, a second separator).
bool UnsafeComponent(std::string_view part) {
  // A colon covers drives and streams ("C:", "a.txt:b"); a backslash would be a second separator
  // that the split at '/' does not see.
  return part == ".." || part.find_first_of(":\\") != std::string_view::npos;
}

class WindowsConfinedRoot final : public ConfinedRoot {
 public:
  WindowsConfinedRoot(std::filesystem::path root, HANDLE handle) : root_(std::move(root)), handle_(handle) {}
  ~WindowsConfinedRoot() override { CloseHandle(handle_); }

  Result<void> WriteNewFile(std::string_view relative_path, std::string_view bytes) override {
    std::vector<std::string_view> parts;
    // Empty and "." components are dropped: "a//./b/c.txt" yields a, b and c.txt.
    for (std::string_view rest = relative_path;;) {
      const std::size_t slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      if (!part.empty() && part != ".") parts.push_back(part);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // Paths such as "" or "./" leave no component to use as a file name.
    if (relative_path.starts_with('/') || parts.empty()) return Refusal("open", relative_path, "invalid argument");
    for (const std::string_view part : parts) {
      if (UnsafeComponent(part)) return Refusal("open", relative_path, kEscapes);
    }

    // Every folder on the way must be a real folder: a link or junction is refused.
    std::filesystem::path current = root_;
    std::string prefix;
    // Stops before the last component, which is the file itself. `prefix` grows alongside as "a",
    // then "a/b", so errors show the relative path and not the root.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      current /= Widen(parts[i]);
      prefix += (i == 0 ? "" : "/") + std::string(parts[i]);
      DWORD attributes = GetFileAttributesW(current.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
          return Failure("open", prefix, error);
        }
        // Someone else may create the folder between the query and this call. That is accepted,
        // and the attributes are read again so the entry passes the same checks as an existing
        // one.
        if (!CreateDirectoryW(current.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
          return Failure("mkdir", prefix, GetLastError());
        }
        attributes = GetFileAttributesW(current.c_str());
      }
      // Tested before the directory bit, because a junction or directory link carries both
      // attributes.
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Refusal("open", prefix, kEscapes);
      }
      if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return Refusal("open", prefix, "not a directory");
      }
    }

    const std::filesystem::path target = current / Widen(parts.back());
    // CREATE_NEW never replaces anything; FILE_FLAG_OPEN_REPARSE_POINT never writes through a link.
    HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Failure("open", relative_path, GetLastError());
    std::size_t written = 0;
    while (written < bytes.size()) {
      // WriteFile takes a 32-bit length, so larger contents go out in pieces of at most 1 GiB.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
      DWORD count = 0;
      // A write that succeeds with zero bytes counts as a failure; otherwise the loop would never
      // end.
      if (!WriteFile(file, bytes.data() + written, chunk, &count, nullptr) || count == 0) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        // Removes the partial file, which would also make a retry fail under CREATE_NEW. Folders
        // created on the way stay. The handle is closed first because it was opened without
        // sharing.
        DeleteFileW(target.c_str());
        return Failure("write", relative_path, error);
      }
      written += count;
    }
    CloseHandle(file);
    return {};
  }

 private:
  std::filesystem::path root_;
  HANDLE handle_;  // held open so that the folder cannot be renamed or removed meanwhile
};

}  // namespace

Result<std::unique_ptr<ConfinedRoot>> OpenConfinedRoot(const std::filesystem::path& folder) {
  // Backup semantics are required to open a folder. Leaving out FILE_SHARE_DELETE is what blocks
  // its renaming or removal while the handle is open.
  HANDLE handle = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Failure("open", Narrow(folder.native()), GetLastError());
  return std::make_unique<WindowsConfinedRoot>(folder, handle);
}

}  // namespace nexadel::platform
