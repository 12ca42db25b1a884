#include "platform/folder_watch.h"

#include <windows.h>

namespace nexadel::platform {
namespace {

// A change notification says only that something changed: every signal is
// "everything". It is re-armed before the caller looks, so a change made while
// it looks signals again.
class ChangeNotificationWatch final : public FolderWatch {
 public:
  explicit ChangeNotificationWatch(HANDLE handle) : handle_(handle) {}
  ~ChangeNotificationWatch() override { FindCloseChangeNotification(handle_); }
  ChangeNotificationWatch(const ChangeNotificationWatch&) = delete;
  ChangeNotificationWatch& operator=(const ChangeNotificationWatch&) = delete;

  FolderChanges Take() override {
    FolderChanges changes;
    const DWORD state = WaitForSingleObject(handle_, 0);
    if (state == WAIT_TIMEOUT) return changes;
    changes.everything = true;
    if (state != WAIT_OBJECT_0 || !FindNextChangeNotification(handle_)) changes.lost = true;
    return changes;
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::unique_ptr<FolderWatch> FolderWatch::Open(const std::filesystem::path& folder) {
  const HANDLE handle = FindFirstChangeNotificationW(
      folder.c_str(), FALSE,
      FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<ChangeNotificationWatch>(handle);
}

}  // namespace nexadel::platform
