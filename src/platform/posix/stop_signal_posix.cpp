#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/signal_hub.h"

namespace nexadel::platform::signal_hub {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr char kSignalled = 's';
constexpr char kQuit = 'q';

// A signal handler may only write to a pipe: a thread of ours reads it and does
// the rest outside signal context.
int pipe_fds[2] = {-1, -1};
struct sigaction previous[2];
std::thread watcher;

void OnSignal(int) {
  const int saved_errno = errno;
  [[maybe_unused]] ssize_t n = ::write(pipe_fds[1], &kSignalled, 1);
  errno = saved_errno;
}

void Watch(int read_fd) {
  while (true) {
    char byte = 0;
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kQuit) return;
    Notify();
  }
}

}  // namespace

std::expected<void, std::string> InstallHandlers() {
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  // A full pipe already holds a request: the handler must never block.
  ::fcntl(pipe_fds[1], F_SETFL, ::fcntl(pipe_fds[1], F_GETFL) | O_NONBLOCK);
  watcher = std::thread(Watch, pipe_fds[0]);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &action, &previous[i]);
  return {};
}

void RemoveHandlers() {
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  // Blocking write: the quit byte must get through even behind pending signals.
  ::fcntl(pipe_fds[1], F_SETFL, ::fcntl(pipe_fds[1], F_GETFL) & ~O_NONBLOCK);
  [[maybe_unused]] ssize_t n = ::write(pipe_fds[1], &kQuit, 1);
  if (watcher.joinable()) watcher.join();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  pipe_fds[0] = pipe_fds[1] = -1;
}

}  // namespace nexadel::platform::signal_hub
