/*
 * Gives the host's name, checks whether a process runs, creates files private to the user and
 * opens a URL through xdg-open. The functions share no state.
 */
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/browser.h"
#include "platform/private_file.h"
#include "platform/process.h"
#include "platform/process_alive.h"
#include "platform/system.h"

namespace nexadel::platform {

Result<std::string> HostName() {
  char name[256] = {};
  // The last byte is withheld from the call, so the name ends in a null even if it was cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return std::unexpected(SystemError("gethostname", {}, errno));
  return std::string(name);
}

bool ProcessRunning(int pid) {
  if (pid <= 0) return false;
  // Signal 0 checks without sending; EPERM means it runs under another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Gives true for a file created and filled, and false when anything, even a link, is already
// there. After a failed write or close the file is removed, so a later call does not mistake it
// for a finished one.
Result<bool> CreatePrivateFile(const std::filesystem::path& path, std::string_view bytes) {
  // The mode is set at creation, so there is no moment at which other users could open the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(SystemError("open", path, errno));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // Saved first, because close and unlink may change errno.
      const int saved = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(SystemError("write", path, saved));
    }
    done += static_cast<std::size_t>(written);
  }
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(path.c_str());
    return std::unexpected(SystemError("close", path, saved));
  }
  return true;
}

namespace detail {
std::expected<void, std::string> LaunchBrowser(const std::string& url) {
  auto opener = FindProgram("xdg-open");
  if (!opener) return std::unexpected(std::string("xdg-open no está disponible"));
  BackgroundOptions options;
  options.program = *opener;
  options.args = {url};
  auto child = StartBackground(options);
  if (!child) return std::unexpected(child.error().message);
  // Reaped in the background so that it leaves no zombie behind.
  std::thread([child = std::move(*child)] { child->Wait(); }).detach();
  return {};
}
}  // namespace detail

}  // namespace nexadel::platform
