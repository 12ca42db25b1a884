/*
 * Creates new files below one open root folder and refuses paths that lead out of it. OpenRoot
 * chooses between two ways to open folders: openat2, where the kernel keeps the resolution beneath
 * the root, or a walk that opens one component at a time without following links. WriteNewFile
 * splits the path, opens or creates each folder in turn, and creates the file relative to the last
 * folder's descriptor.
 */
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
#include "platform/posix/unique_fd.h"

namespace nexadel::platform {
namespace {

constexpr std::string_view kEscapes = "path escapes from parent";

// "<op> <path>: <reason>" for a refusal of ours.
std::unexpected<Error> Refusal(std::string_view op, std::string_view path, std::string_view reason) {
  return Fail(ErrorKind::kInvalidArgument, std::string(op) + " " + std::string(path) + ": " + std::string(reason));
}

// "<op> <path>: <system text>" for a failed call.
std::unexpected<Error> Failure(std::string_view op, std::string_view path, int error) {
  return std::unexpected(SystemError(op, std::filesystem::path(std::string(path)), error));
}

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
  UniqueFd probe(OpenBeneath(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Seccomp filters of some container runtimes answer EPERM instead of ENOSYS.
  return probe.get() >= 0 || (errno != ENOSYS && errno != EPERM);
}
#endif

// Opening a link with O_NOFOLLOW fails with an errno that does not single out links, so the walk
// asks here in order to choose the right message.
bool IsLink(int dir_fd, const std::string& name) {
  struct stat info {};
  return ::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Drops empty and "." components but keeps "..", which the caller must refuse: `a//./b/` gives `a`
// and `b`, and `.` gives nothing.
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
  PosixConfinedRoot(UniqueFd root, bool beneath) : root_(std::move(root)), beneath_(beneath) {}

  Result<void> WriteNewFile(std::string_view relative_path, std::string_view bytes) override {
    const std::vector<std::string> parts = SplitPath(relative_path);
    // The leading slash is tested on the original text because SplitPath drops it: `/a` would
    // otherwise pass as `a`.
    if (relative_path.starts_with('/') || parts.empty()) return Refusal("open", relative_path, "invalid argument");
    for (const std::string& part : parts) {
      if (part == "..") return Refusal("open", relative_path, kEscapes);
    }

    UniqueFd parent;
    std::string prefix;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const int parent_fd = i == 0 ? root_.get() : parent.get();
      // For `a/b/c.txt` the prefixes are `a` and then `a/b`; the last part is the file name and is
      // left to WriteFileIn.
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
  Result<UniqueFd> OpenFolder(int parent_fd, const std::string& prefix, const std::string& name) {
    // The first pass creates a missing folder and the second opens it. EEXIST from mkdirat means
    // that someone else made the entry meanwhile; the second open still applies the same link
    // rules to it.
    for (int attempt = 0; attempt < 2; ++attempt) {
      UniqueFd folder(OpenDirectory(parent_fd, prefix, name));
      if (folder.get() >= 0) return folder;
      // Kept because IsLink can overwrite errno before Failure reports it.
      const int error = errno;
      // EXDEV is how openat2 reports a resolution that would leave the root.
      if (error == EXDEV || (!beneath_ && IsLink(parent_fd, name))) return Refusal("open", prefix, kEscapes);
      if (error != ENOENT || attempt > 0) return Failure("open", prefix, error);
      if (::mkdirat(parent_fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
        return Failure("mkdir", prefix, errno);
      }
    }
    return Failure("open", prefix, ENOENT);
  }

  // With openat2 the whole prefix is resolved again from the root, so links that stay inside are
  // followed. The walk looks up just `name` in the parent already open, and a link there makes it
  // fail.
  int OpenDirectory(int parent_fd, const std::string& prefix, const std::string& name) const {
#ifdef __linux__
    if (beneath_) return OpenBeneath(root_.get(), prefix, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#else
    (void)prefix;
#endif
    return ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }

  static Result<void> WriteFileIn(int dir_fd, const std::string& name, std::string_view shown_path,
                                  std::string_view bytes) {
    // O_EXCL never replaces anything and, with O_NOFOLLOW, never writes through a link.
    UniqueFd file(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) return Failure("open", shown_path, errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that takes nothing sets no errno, hence EIO. The error is saved before unlinkat
        // can change it, and the partial file is removed so that O_EXCL does not refuse a retry.
        const int error = n < 0 ? errno : EIO;
        ::unlinkat(dir_fd, name.c_str(), 0);
        return Failure("write", shown_path, error);
      }
      written += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Lookups start from this descriptor, so renaming the root folder later does not redirect them.
  UniqueFd root_;
  bool beneath_;
};

Result<std::unique_ptr<ConfinedRoot>> OpenRoot(const std::filesystem::path& folder, bool allow_openat2) {
  // Links in `folder` itself are followed; confinement begins at the folder it resolves to.
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(SystemError("open", folder, errno));
#ifdef __linux__
  const bool beneath = allow_openat2 && KernelHasOpenat2(root.get());
#else
  (void)allow_openat2;
  const bool beneath = false;
#endif
  return std::make_unique<PosixConfinedRoot>(std::move(root), beneath);
}

}  // namespace

Result<std::unique_ptr<ConfinedRoot>> OpenConfinedRoot(const std::filesystem::path& folder) {
  return OpenRoot(folder, true);
}

Result<std::unique_ptr<ConfinedRoot>> OpenConfinedRootByWalk(const std::filesystem::path& folder) {
  return OpenRoot(folder, false);
}

}  // namespace nexadel::platform
