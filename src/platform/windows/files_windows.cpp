#include <fcntl.h>
#include <windows.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace nexadel::platform {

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

}  // namespace nexadel::platform
