#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/file_append.h"

namespace nexadel::platform {

Result<void> AppendInOneWrite(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  // One write call for the whole text; a regular file takes it whole unless the
  // disk fills, and then the rest follows.
  std::size_t written = 0;
  int error = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      error = n < 0 ? errno : EIO;
      break;
    }
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return std::unexpected(SystemError("write", path, error));
  return {};
}

}  // namespace nexadel::platform
