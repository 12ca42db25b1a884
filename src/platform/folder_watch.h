#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nexadel::platform {

// What changed among a folder's entries since the last look.
struct FolderChanges {
  // Anything may have changed (events were lost, or the system gives no names):
  // look at every entry.
  bool everything = false;
  // The watch no longer follows the folder (it was deleted or moved away); open
  // a new one. Implies `everything`.
  bool lost = false;
  // Otherwise: the UTF-8 names of the entries created, written, moved or removed,
  // possibly repeated.
  std::vector<std::string> names;
};

// Notices changes among the entries of one folder (not inside its sub-folders)
// without listing it, so that a folder polled often but changed rarely costs
// nothing to look at. inotify on Linux; a change notification on Windows, which
// tells that something changed but not what.
class FolderWatch {
 public:
  // A watch on `folder`; null when the folder or the system cannot give one.
  static std::unique_ptr<FolderWatch> Open(const std::filesystem::path& folder);

  virtual ~FolderWatch() = default;
  // What changed since the watch was opened or since the last call; never waits.
  virtual FolderChanges Take() = 0;
};

}  // namespace nexadel::platform
