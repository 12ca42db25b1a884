/*
 * Implements the file helpers directly on POSIX calls: moving without replacing, appending,
 * reading whole files, stamping and opening. The functions share no state. Most failures come back
 * as a SystemError naming the call, while StampOf gives nothing and OpenFile leaves the reason in
 * errno.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file_io.h"

namespace nexadel::platform {

Result<bool> MoveUnlessTaken(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A second name refused when the target exists, then the first one dropped.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  // A file system without hard links: a check, then a rename.
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return std::unexpected(SystemError("link", to, errno));
  struct stat existing;
  // lstat does not follow links, so even a dangling link at `to` counts as taken.
  if (::lstat(to.c_str(), &existing) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(SystemError("rename", to, errno));
  return true;
}

Result<void> AppendInOneWrite(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  // One write call for the whole text; a regular file takes it whole unless the
  // disk fills, and then the rest follows.
  std::size_t written = 0;
  int error = 0;
  // Empty `bytes` skip the loop, but the open above has already created the file.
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
  // close can report a write error that came late; an error from the loop takes precedence.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return std::unexpected(SystemError("write", path, error));
  return {};
}

Result<std::string> ReadFileDirect(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  std::string content;
  char buffer[16 * 1024];
  int error = 0;
  // The size is never asked for, so only a read of 0 bytes ends the loop: a 20 KiB file typically
  // takes reads of 16 KiB, 4 KiB and 0.
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  ::close(fd);
  // Content read before the error is dropped, so callers never take a part for the whole.
  if (error != 0) return std::unexpected(SystemError("read", path, error));
  return content;
}

std::optional<FileStamp> StampOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  FileStamp stamp;
  // For example, 2 s and 5 ns become 2'000'000'005.
  stamp.modified_ns = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
  stamp.size = static_cast<std::uint64_t>(status.st_size);
  // Inode numbers are unique only within a device, so the device number is mixed in from bit 40
  // up: inode 5 on device 1 gives 2^40 + 5.
  stamp.file_id = static_cast<std::uint64_t>(status.st_ino) ^ (static_cast<std::uint64_t>(status.st_dev) << 40);
  return stamp;
}

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  // glibc: "x" is O_EXCL, "e" is O_CLOEXEC.
  const std::string flags = std::string(mode) + "e";
  return std::fopen(path.c_str(), flags.c_str());
}

bool NameOpensItself(std::string_view name) { return !name.empty(); }

}  // namespace nexadel::platform
