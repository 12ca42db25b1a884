#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "platform/confined_file.h"
#include "platform/posix/confined_file_posix.h"

namespace nexadel::platform {
namespace {

constexpr std::string_view kEscapes = "path escapes from parent";

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

std::unexpected<std::string> Failure(std::string_view op, std::string_view path, std::string_view reason) {
  return std::unexpected(std::string(op) + " " + std::string(path) + ": " + std::string(reason));
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

#ifdef __linux__
// openat2 with RESOLVE_BENEATH: links are followed as long as they stay below dir_fd.
int OpenBeneath(int dir_fd, const std::string& path, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<__u64>(flags);
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how));
}

bool KernelHasOpenat2(int dir_fd) {
  Descriptor probe(OpenBeneath(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Seccomp filters of some container runtimes answer EPERM instead of ENOSYS.
  return probe.get() >= 0 || (errno != ENOSYS && errno != EPERM);
}
#endif

bool IsLink(int dir_fd, const std::string& name) {
  struct stat info {};
  return ::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

class PosixConfinedRoot final : public ConfinedRoot {
 public:
  PosixConfinedRoot(Descriptor root, bool beneath) : root_(std::move(root)), beneath_(beneath) {}

  std::expected<void, std::string> WriteNewFile(std::string_view relative_path, std::string_view bytes) override {
    const std::vector<std::string> parts = SplitPath(relative_path);
    if (relative_path.starts_with('/') || parts.empty()) return Failure("open", relative_path, "invalid argument");
    for (const std::string& part : parts) {
      if (part == "..") return Failure("open", relative_path, kEscapes);
    }

    Descriptor parent;
    std::string prefix;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const int parent_fd = i == 0 ? root_.get() : parent.get();
      prefix += (i == 0 ? "" : "/") + parts[i];
      auto folder = OpenFolder(parent_fd, prefix, parts[i]);
      if (!folder) return std::unexpected(folder.error());
      parent = std::move(*folder);
    }
    const int dir_fd = parts.size() == 1 ? root_.get() : parent.get();
    return WriteFileIn(dir_fd, parts.back(), relative_path, bytes);
  }

 private:
  // Opens the folder `prefix` (relative to the root) whose parent is open as
  // parent_fd, creating it when missing.
  std::expected<Descriptor, std::string> OpenFolder(int parent_fd, const std::string& prefix,
                                                    const std::string& name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      Descriptor folder(OpenDirectory(parent_fd, prefix, name));
      if (folder.get() >= 0) return folder;
      const int error = errno;
      if (error == EXDEV || (!beneath_ && IsLink(parent_fd, name))) return Failure("open", prefix, kEscapes);
      if (error != ENOENT || attempt > 0) return Failure("open", prefix, ErrnoText(error));
      if (::mkdirat(parent_fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
        return Failure("mkdir", prefix, ErrnoText(errno));
      }
    }
    return Failure("open", prefix, ErrnoText(ENOENT));
  }

  int OpenDirectory(int parent_fd, const std::string& prefix, const std::string& name) const {
#ifdef __linux__
    if (beneath_) return OpenBeneath(root_.get(), prefix, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#else
    (void)prefix;
#endif
    return ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }

  static std::expected<void, std::string> WriteFileIn(int dir_fd, const std::string& name,
                                                      std::string_view shown_path, std::string_view bytes) {
    // O_EXCL never replaces anything and, with O_NOFOLLOW, never writes through a link.
    Descriptor file(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) return Failure("open", shown_path, ErrnoText(errno));
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : EIO;
        ::unlinkat(dir_fd, name.c_str(), 0);
        return Failure("write", shown_path, ErrnoText(error));
      }
      written += static_cast<std::size_t>(n);
    }
    return {};
  }

  Descriptor root_;
  bool beneath_;
};

std::expected<std::unique_ptr<ConfinedRoot>, std::string> OpenRoot(const std::filesystem::path& folder,
                                                                   bool allow_openat2) {
  Descriptor root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return Failure("open", folder.string(), ErrnoText(errno));
#ifdef __linux__
  const bool beneath = allow_openat2 && KernelHasOpenat2(root.get());
#else
  (void)allow_openat2;
  const bool beneath = false;
#endif
  return std::make_unique<PosixConfinedRoot>(std::move(root), beneath);
}

}  // namespace

std::expected<std::unique_ptr<ConfinedRoot>, std::string> OpenConfinedRoot(const std::filesystem::path& folder) {
  return OpenRoot(folder, true);
}

std::expected<std::unique_ptr<ConfinedRoot>, std::string> OpenConfinedRootByWalk(const std::filesystem::path& folder) {
  return OpenRoot(folder, false);
}

}  // namespace nexadel::platform
