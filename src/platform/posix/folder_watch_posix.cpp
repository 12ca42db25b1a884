/*
 * Follows one folder through a non-blocking inotify descriptor that Open sets up and Take drains.
 * Each Take reads until the queue is empty and folds the events into a single FolderChanges.
 */
#include "platform/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/posix/unique_fd.h"

namespace nexadel::platform {
namespace {

constexpr std::uint32_t kEntryEvents =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO;
// The kernel sends IN_IGNORED and IN_UNMOUNT without being asked, so Open requests only the other
// two.
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

class InotifyWatch final : public FolderWatch {
 public:
  explicit InotifyWatch(UniqueFd fd) : fd_(std::move(fd)) {}

  FolderChanges Take() override {
    FolderChanges changes;
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    while (true) {
      const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // EAGAIN: nothing more is queued. Anything else leaves us blind.
        if (got < 0 && errno != EAGAIN) changes.lost = true;
        break;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if (event->mask & IN_Q_OVERFLOW) changes.everything = true;
        if (event->mask & kFolderGone) changes.lost = true;
        // The name is padded with null bytes up to `len`, so its real length has to be measured.
        if (event->len > 0) changes.names.emplace_back(event->name, ::strnlen(event->name, event->len));
        // `len` includes that padding: a 16-byte header with a `len` of 16 puts the next event 32
        // bytes on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    // The order matters: a lost watch implies `everything`, which in turn makes the names
    // meaningless.
    if (changes.lost) changes.everything = true;
    if (changes.everything) changes.names.clear();
    return changes;
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<FolderWatch> FolderWatch::Open(const std::filesystem::path& folder) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return nullptr;
  if (::inotify_add_watch(fd.get(), folder.c_str(), kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    return nullptr;
  }
  return std::make_unique<InotifyWatch>(std::move(fd));
}

}  // namespace nexadel::platform
